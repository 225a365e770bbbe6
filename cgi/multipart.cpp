#include "cgi/multipart.h"
