# SPDX-License-Identifier: MIT
# Checks the API reference, in one of three modes (cmake -P):
#
#   -DMODE=pages -DHTML_DIR=<built reference>
#     Every class, class template and concept of routekit has its page, and
#     the page the handle had inside the router until 2.1 still leads to it;
#     no page but the headers' source listings shows a name of
#     routekit::detail (a friend, a parameter, a base, a concept's
#     definition), which is routekit's own business.
#
#   -DMODE=undocumented -DDOXYGEN=<doxygen> -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch>
#     Builds the reference from a copy of the headers in which the router
#     has one public member without documentation, and expects that build
#     to fail, naming the member: proof that the check of the real headers
#     checks something.
#
#   -DMODE=internal_names -DDOXYGEN=<doxygen> -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch>
#     Builds the reference from a copy of the headers in which the router
#     has one documented public member whose type is a name of
#     routekit::detail, and expects the pages check to find it there.
cmake_minimum_required(VERSION 3.25)

# Sets `found` to the pages of HTML_DIR (source listings aside) whose text
# names something in routekit::detail, each with the name.
function(find_internal_names html_dir found)
  file(GLOB pages "${html_dir}/*.html")
  list(FILTER pages EXCLUDE REGEX "_source\\.html$")
  set(hits)
  foreach(page ${pages})
    file(READ "${page}" html)
    # The text a reader sees: tags out, so that a link cannot split a name.
    string(REGEX REPLACE "<[^>]*>" "" text "${html}")
    string(REGEX MATCHALL "detail::[A-Za-z_0-9]+" names "${text}")
    if(names)
      list(REMOVE_DUPLICATES names)
      get_filename_component(name "${page}" NAME)
      string(REPLACE ";" ", " names "${names}")
      list(APPEND hits "${name} (${names})")
    endif()
  endforeach()
  set(${found} "${hits}" PARENT_SCOPE)
endfunction()

# Copies what the reference is built from into WORK_DIR, with `replace`
# swapped for `with` in router.hpp, and builds it there; sets `result` and
# `errors` to Doxygen's exit status and messages.
function(build_changed_copy replace with result errors)
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(COPY "${SOURCE_DIR}/routekit/include" DESTINATION "${WORK_DIR}/routekit")
  file(COPY "${SOURCE_DIR}/docs/mainpage.md" DESTINATION "${WORK_DIR}/docs")
  file(COPY "${SOURCE_DIR}/examples" DESTINATION "${WORK_DIR}")
  file(GLOB snippets "${SOURCE_DIR}/routekit/tests/readme_*.cpp")
  file(COPY ${snippets} DESTINATION "${WORK_DIR}/routekit/tests")
  set(header "${WORK_DIR}/routekit/include/routekit/router.hpp")
  file(READ "${header}" text)
  string(REPLACE "${replace}" "${with}" changed "${text}")
  if(changed STREQUAL text)
    message(FATAL_ERROR "could not add a member to the copy of router.hpp")
  endif()
  file(WRITE "${header}" "${changed}")
  set(PROJECT_VERSION 0)
  set(PROJECT_DESCRIPTION "reference check")
  set(PROJECT_SOURCE_DIR "${WORK_DIR}")
  set(ROUTEKIT_DOCS_DIR "${WORK_DIR}/out")
  configure_file("${SOURCE_DIR}/docs/Doxyfile.in" "${WORK_DIR}/Doxyfile" @ONLY)
  execute_process(COMMAND "${DOXYGEN}" "${WORK_DIR}/Doxyfile"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE messages)
  set(${result} "${status}" PARENT_SCOPE)
  set(${errors} "${messages}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "pages")
  foreach(page classroutekit_1_1router classroutekit_1_1router_1_1destination__handle
      classroutekit_1_1destination__handle classroutekit_1_1destination classroutekit_1_1callable__destination
      classroutekit_1_1scoped__registration classroutekit_1_1shared__router
      classroutekit_1_1shared__router__editor classroutekit_1_1shared__router__view
      classroutekit_1_1record__queue
      structroutekit_1_1heap__order
      structroutekit_1_1priority__order conceptroutekit_1_1destination__for
      conceptroutekit_1_1callable__for conceptroutekit_1_1void__callable__for
      conceptroutekit_1_1position__of conceptroutekit_1_1destination__order)
    if(NOT EXISTS "${HTML_DIR}/${page}.html")
      message(FATAL_ERROR "the reference has no page ${page}.html")
    endif()
  endforeach()
  # The main page opens with a program.
  file(READ "${HTML_DIR}/index.html" main_page)
  if(NOT main_page MATCHES "bulk_desk")
    message(FATAL_ERROR "the main page does not show the first example")
  endif()
  # Internal names stay off the pages.
  find_internal_names("${HTML_DIR}" found)
  if(found)
    string(REPLACE ";" "\n  " found "${found}")
    message(FATAL_ERROR "pages of the reference show names of routekit::detail:\n  ${found}")
  endif()
  # The router's page documents its members, both orders among them.
  file(READ "${HTML_DIR}/classroutekit_1_1router.html" router_page)
  foreach(member add_destination remove_destination set_priority clear route handles
      priority_order destination_handle)
    if(NOT router_page MATCHES "${member}")
      message(FATAL_ERROR "the router's page does not mention ${member}")
    endif()
  endforeach()
elseif(MODE STREQUAL "undocumented")
  build_changed_copy("  /// The type of the records routed."
    "  int undocumented_member = 0;\n  /// The type of the records routed." result errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "the reference built although a public member has no documentation")
  endif()
  if(NOT errors MATCHES "undocumented_member")
    message(FATAL_ERROR "the reference failed, but not for the undocumented member:\n${errors}")
  endif()
  message(STATUS "the reference build failed as it should: ${errors}")
elseif(MODE STREQUAL "internal_names")
  build_changed_copy("  /// The type of the records routed."
    "  /// The router's bookkeeping, shown by mistake.\n  using leaked_member = detail::registry;\n  /// The type of the records routed."
    result errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the reference with a documented member failed to build:\n${errors}")
  endif()
  find_internal_names("${WORK_DIR}/out/html" found)
  if(NOT found MATCHES "classroutekit_1_1router\\.html \\(detail::registry\\)")
    message(FATAL_ERROR "the check did not see detail::registry on the router's page; it found: ${found}")
  endif()
  message(STATUS "the check found the internal name as it should: ${found}")
else()
  message(FATAL_ERROR "MODE must be pages or undocumented")
endif()
