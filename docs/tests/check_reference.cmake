# SPDX-License-Identifier: MIT
# Checks the API reference, in one of two modes (cmake -P):
#
#   -DMODE=pages -DHTML_DIR=<built reference>
#     Every class, class template and concept of routekit has its page, and
#     the page the handle had inside the router until 2.1 still leads to it.
#
#   -DMODE=undocumented -DDOXYGEN=<doxygen> -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch>
#     Builds the reference from a copy of the headers in which the router
#     has one public member without documentation, and expects that build
#     to fail, naming the member: proof that the check of the real headers
#     checks something.
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "pages")
  foreach(page classroutekit_1_1router classroutekit_1_1router_1_1destination__handle
      classroutekit_1_1destination__handle classroutekit_1_1destination classroutekit_1_1callable__destination
      classroutekit_1_1scoped__registration classroutekit_1_1shared__router
      classroutekit_1_1shared__router__editor classroutekit_1_1shared__router__view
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
  # The router's page documents its members, both orders among them.
  file(READ "${HTML_DIR}/classroutekit_1_1router.html" router_page)
  foreach(member add_destination remove_destination set_priority clear route handles
      priority_order destination_handle)
    if(NOT router_page MATCHES "${member}")
      message(FATAL_ERROR "the router's page does not mention ${member}")
    endif()
  endforeach()
elseif(MODE STREQUAL "undocumented")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(COPY "${SOURCE_DIR}/routekit/include" DESTINATION "${WORK_DIR}/routekit")
  file(COPY "${SOURCE_DIR}/docs/mainpage.md" DESTINATION "${WORK_DIR}/docs")
  file(COPY "${SOURCE_DIR}/examples" DESTINATION "${WORK_DIR}")
  file(COPY "${SOURCE_DIR}/routekit/tests/readme_example.cpp"
    DESTINATION "${WORK_DIR}/routekit/tests")
  set(header "${WORK_DIR}/routekit/include/routekit/router.hpp")
  file(READ "${header}" text)
  string(REPLACE "  /// The type of the records routed."
    "  int undocumented_member = 0;\n  /// The type of the records routed." changed "${text}")
  if(changed STREQUAL text)
    message(FATAL_ERROR "could not add a member to the copy of router.hpp")
  endif()
  file(WRITE "${header}" "${changed}")
  set(PROJECT_VERSION 0)
  set(PROJECT_DESCRIPTION "undocumented member check")
  set(PROJECT_SOURCE_DIR "${WORK_DIR}")
  set(ROUTEKIT_DOCS_DIR "${WORK_DIR}/out")
  configure_file("${SOURCE_DIR}/docs/Doxyfile.in" "${WORK_DIR}/Doxyfile" @ONLY)
  execute_process(COMMAND "${DOXYGEN}" "${WORK_DIR}/Doxyfile"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "the reference built although a public member has no documentation")
  endif()
  if(NOT errors MATCHES "undocumented_member")
    message(FATAL_ERROR "the reference failed, but not for the undocumented member:\n${errors}")
  endif()
  message(STATUS "the reference build failed as it should: ${errors}")
else()
  message(FATAL_ERROR "MODE must be pages or undocumented")
endif()
