#!/usr/bin/env bash
# The API reference builds from the public headers without a Doxygen warning
# (scripts/docs), and every public header's page carries the header's opening
# comment as its description.
#
# A stage of scripts/test, which runs it; alone:
#   bash scripts/test.d/60-docs.sh           (DOCS_DIR, default $BUILD_DIR-docs)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/60-docs.sh "$@"
(($# == 0)) || usage_error scripts/test.d/60-docs.sh "takes no arguments"
export DOCS_DIR=${DOCS_DIR:-${BUILD_DIR:-build}-docs}

bash scripts/docs
status=0
while read -r header; do
    page=$DOCS_DIR/html/${header%.h}_8h.html
    if ! grep -q 'Detailed Description' "$page" 2>/dev/null; then
        echo "60-docs: cgi/$header has no page with its description ($page)" >&2
        status=1
    fi
done < <(sed -n 's|^ *\${_cgi_dir}/\([a-z_]*\.h\))\{0,1\}$|\1|p' cgi/sources.cmake)
((status == 0)) && echo "60-docs: API reference built without warnings"
exit $status
