# The layout check: every library of ours may include only its own folder and
# the folders of the libraries it links (directly or through them). An include
# that runs against the library graph fails the build, naming the file.
#
# zurera_layout_folder(TARGET DIR PREFIX) registers a library: DIR holds its
# sources, PREFIX is how others include them ("platform/http", "config").
# zurera_layout_check() at the end of the top CMakeLists adds the check target.
#
# The same target runs the coroutine check (cmake/coroutine_check) over every
# C++ file of the tree: the forms g++ 12 miscompiles in a coroutine fail the
# build, naming file and line.

function(zurera_layout_folder target dir prefix)
  set_property(GLOBAL APPEND PROPERTY ZURERA_LAYOUT_TARGETS ${target})
  set_property(GLOBAL PROPERTY ZURERA_LAYOUT_DIR_${target} "${dir}")
  set_property(GLOBAL PROPERTY ZURERA_LAYOUT_PREFIX_${target} "${prefix}")
endfunction()

# The registered libraries that `target` links, directly or not.
function(_zurera_layout_closure target out)
  get_property(registered GLOBAL PROPERTY ZURERA_LAYOUT_TARGETS)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(links ${current} LINK_LIBRARIES)
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS links interface_links)
      if(TARGET ${dep} AND NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(result "")
  foreach(dep IN LISTS seen)
    if(dep IN_LIST registered)
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(zurera_layout_check)
  get_property(registered GLOBAL PROPERTY ZURERA_LAYOUT_TARGETS)
  set(rules "")
  set(known "")
  set(scanned "")
  foreach(target IN LISTS registered)
    get_property(prefix GLOBAL PROPERTY ZURERA_LAYOUT_PREFIX_${target})
    list(APPEND known ${prefix})
  endforeach()
  foreach(target IN LISTS registered)
    get_property(dir GLOBAL PROPERTY ZURERA_LAYOUT_DIR_${target})
    get_property(prefix GLOBAL PROPERTY ZURERA_LAYOUT_PREFIX_${target})
    _zurera_layout_closure(${target} deps)
    set(allowed ${prefix})
    foreach(dep IN LISTS deps)
      get_property(dep_prefix GLOBAL PROPERTY ZURERA_LAYOUT_PREFIX_${dep})
      list(APPEND allowed ${dep_prefix})
    endforeach()
    # A platform area's tests, fuzzers and test support are not part of its library.
    if(prefix MATCHES "^platform/")
      file(GLOB files CONFIGURE_DEPENDS "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/detail/*.hpp" "${dir}/detail/*.cpp")
    else()
      file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*.hpp" "${dir}/*.cpp")
    endif()
    list(APPEND scanned ${files})
    string(REPLACE ";" "," allowed_text "${allowed}")
    string(REPLACE ";" "," files_text "${files}")
    string(APPEND rules "${target}|${allowed_text}|${files_text}\n")
  endforeach()
  string(REPLACE ";" "," known_text "${known}")
  set(rules_file "${PROJECT_BINARY_DIR}/layout_rules.txt")
  file(WRITE "${rules_file}" "${known_text}\n${rules}")
  set(stamp "${PROJECT_BINARY_DIR}/layout_check.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DRULES=${rules_file} -P "${PROJECT_SOURCE_DIR}/cmake/check_layout.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${scanned} "${rules_file}" "${PROJECT_SOURCE_DIR}/cmake/check_layout.cmake"
    COMMENT "Checking that every include follows the library graph"
    VERBATIM)
  _zurera_coroutine_check(coroutine_stamp)
  add_custom_target(layout_check ALL DEPENDS "${stamp}" "${coroutine_stamp}")
endfunction()

# The command that runs the coroutine check; its stamp file goes to `out`.
function(_zurera_coroutine_check out)
  set(sources "")
  foreach(root platform peer desktop bench fuzz cmake)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${root}/*.cpp" "${PROJECT_SOURCE_DIR}/${root}/*.hpp")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/node_modules/")
  list(JOIN sources "\n" sources_text)
  # Rewritten only when the list changes, so that a new configure alone does not run the check again.
  set(list_file "${PROJECT_BINARY_DIR}/coroutine_check_files.txt")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${sources_text}\n" @ONLY)
  set(stamp "${PROJECT_BINARY_DIR}/coroutine_check.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND coroutine_check "@${list_file}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS coroutine_check ${sources} "${list_file}"
    COMMENT "Checking the coroutines for the forms g++ 12 miscompiles"
    VERBATIM)
  set(${out} "${stamp}" PARENT_SCOPE)
endfunction()
