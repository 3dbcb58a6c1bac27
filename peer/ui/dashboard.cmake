# The dashboard page: peer/ui assembled at build time (scripts/ui-build) into
# one C++ source of the client API library, which serves it at /. With
# ZURERA_DASHBOARD off (a machine that never reaches the npm registry) the
# library gets a placeholder page that says how to build the real one.
option(ZURERA_DASHBOARD "Assemble the dashboard page from peer/ui (needs node, npm and the npm registry once)" ON)

set(ui_dir "${CMAKE_CURRENT_SOURCE_DIR}/ui")
if(ZURERA_DASHBOARD)
  file(GLOB ui_inputs CONFIGURE_DEPENDS "${ui_dir}/src/*")
  set(dashboard_page_source "${CMAKE_CURRENT_BINARY_DIR}/ui/dashboard_page.cpp")
  # The page as a file too, for the browser tests' artifacts and for reading.
  set(dashboard_page_html "${CMAKE_CURRENT_BINARY_DIR}/ui/dashboard.html")
  add_custom_command(
    OUTPUT "${dashboard_page_source}" "${dashboard_page_html}"
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/ui-build" "${CMAKE_CURRENT_BINARY_DIR}/ui/npm"
            "${dashboard_page_source}" "${dashboard_page_html}"
    DEPENDS ${ui_inputs} "${ui_dir}/package.json" "${ui_dir}/package-lock.json" "${ui_dir}/tailwind.config.cjs"
            "${ui_dir}/assemble.mjs" "${PROJECT_SOURCE_DIR}/scripts/ui-build" "${PROJECT_SOURCE_DIR}/scripts/npm-deps"
    COMMENT "Assembling the dashboard page (peer/ui)"
    VERBATIM)
else()
  set(dashboard_page_source "${ui_dir}/placeholder_page.cpp")
endif()
target_sources(zurera_api PRIVATE "${dashboard_page_source}")

# The logo served at /assets/logo.svg: peer/ui/logo.svg, also the desktop's
# menu icon, written into one C++ source whenever it changes.
set(logo_source "${CMAKE_CURRENT_BINARY_DIR}/ui/logo_svg.cpp")
file(READ "${ui_dir}/logo.svg" ZURERA_LOGO_SVG)
configure_file("${ui_dir}/logo_svg.cpp.in" "${logo_source}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ui_dir}/logo.svg")
target_sources(zurera_api PRIVATE "${logo_source}")
set_source_files_properties("${logo_source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# A change of the page recompiles this one file only.
set_source_files_properties("${dashboard_page_source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
