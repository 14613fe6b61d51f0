# SPDX-License-Identifier: MIT
# Fails when a relative link in an installed Markdown document names a
# file that is not installed beside it: every `[text](target)` outside
# code, in every .md file under DOC_DIR, must resolve from that file's
# folder. Links with a scheme (https:, mailto:) and links to a place in
# the same page (#...) are left alone. Fails too when the installed
# README has no relative link at all, so that a change of layout which
# hides every link is not taken for success.
#
# Usage: cmake -DDOC_DIR=<prefix>/share/doc/routekit -P installed_links.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${DOC_DIR}")
  message(FATAL_ERROR "no documentation installed in ${DOC_DIR}")
endif()
file(GLOB_RECURSE documents "${DOC_DIR}/*.md")
set(readme_links 0)
set(broken "")
foreach(document IN LISTS documents)
  file(READ "${document}" text)
  # Code is not prose: a lambda's `[](const T&)` is no link. Fenced blocks
  # first (their backticks would pair with the inline spans' otherwise),
  # then inline code spans.
  while(TRUE)
    string(FIND "${text}" "```" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${open} before)
    math(EXPR after_open "${open} + 3")
    string(SUBSTRING "${text}" ${after_open} -1 rest)
    string(FIND "${rest}" "```" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${document} has a code block that does not end")
    endif()
    math(EXPR after_close "${close} + 3")
    string(SUBSTRING "${rest}" ${after_close} -1 rest)
    set(text "${before}${rest}")
  endwhile()
  string(REGEX REPLACE "`[^`]*`" "" text "${text}")
  # CMake lists pair square brackets and split at semicolons: neither may
  # reach the list of links.
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL ">\\([^)\n]+\\)" links "${text}")
  get_filename_component(folder "${document}" DIRECTORY)
  file(RELATIVE_PATH shown "${DOC_DIR}" "${document}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\(([^ )]*).*\\)$" "\\1" target "${link}")
    if(target MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" OR target MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "#.*$" "" target "${target}")
    if(shown STREQUAL "README.md")
      math(EXPR readme_links "${readme_links} + 1")
    endif()
    if(NOT EXISTS "${folder}/${target}")
      string(APPEND broken "\n  ${shown} links ${target}")
    endif()
  endforeach()
endforeach()

if(readme_links EQUAL 0)
  message(FATAL_ERROR "the installed README.md (in ${DOC_DIR}) has no relative link")
endif()
if(NOT broken STREQUAL "")
  message(FATAL_ERROR "links to files that are not installed:${broken}")
endif()
list(LENGTH documents count)
message(STATUS "${count} installed document(s); the README's ${readme_links} relative link(s) "
  "and every other one resolve")
