// multipart/form-data bodies (RFC 7578): being written.
#pragma once
