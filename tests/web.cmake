# Browser tests of the page-side code (src/control_bar.js, src/ui/*.html): node's own test runner
# drives the system's chromium through playwright-core from the project's node_modules. The test
# reports itself skipped, with the reason, where node, the npm packages or the browser are missing.
find_program(TROVELA_NODE node)
set(TROVELA_WEB_SKIP 77)
if(TROVELA_NODE)
  set(web_node "${TROVELA_NODE}")
else()
  set(web_node "")
endif()
add_test(NAME web_tests
  COMMAND sh -c [[
node="$1"; skip="$2"
if [ -z "$node" ]; then
  echo "web_tests skipped: node is not installed"; exit "$skip"
fi
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/feather-icons ]; then
  echo "web_tests skipped: node_modules/playwright-core or feather-icons missing (run npm ci)"
  exit "$skip"
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "web_tests skipped: /usr/bin/chromium is not installed"; exit "$skip"
fi
exec "$node" --test tests/web/*.test.js
]] web_tests "${web_node}" ${TROVELA_WEB_SKIP}
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
set_tests_properties(web_tests PROPERTIES LABELS "web" SKIP_RETURN_CODE ${TROVELA_WEB_SKIP}
                     TIMEOUT 300)
