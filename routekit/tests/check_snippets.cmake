# SPDX-License-Identifier: MIT
# Fails unless every complete program (a C++ block with a main) in the
# README, and every file the guide includes, is one of the snippet files
# routekit/tests/readme_*.cpp, word for word: the README's blocks must be
# the file from its first #include to its end.
#
# Usage: cmake -DSOURCE_DIR=<repository> -P check_snippets.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB snippet_files "${SOURCE_DIR}/routekit/tests/readme_*.cpp")
# Each file's body in a variable of its own (a list would split it at
# every semicolon).
set(snippet_bodies)
foreach(file ${snippet_files})
  file(READ "${file}" text)
  string(FIND "${text}" "#include" start)
  get_filename_component(name "${file}" NAME_WE)
  string(SUBSTRING "${text}" ${start} -1 body_${name})
  list(APPEND snippet_bodies ${name})
endforeach()

# The README's programs, block by block. Searched in the text as a whole,
# since a list of its lines would split at every semicolon.
file(READ "${SOURCE_DIR}/README.md" text)
set(programs 0)
while(TRUE)
  string(FIND "${text}" "\n```cpp\n" start)
  if(start EQUAL -1)
    break()
  endif()
  math(EXPR start "${start} + 8")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md has a C++ block that does not end")
  endif()
  math(EXPR length "${end} + 1")
  string(SUBSTRING "${text}" 0 ${length} block)
  string(SUBSTRING "${text}" ${length} -1 text)
  string(FIND "${block}" "int main(" has_main)
  if(NOT has_main EQUAL -1)
    math(EXPR programs "${programs} + 1")
    set(found FALSE)
    foreach(name ${snippet_bodies})
      if(body_${name} STREQUAL block)
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "this program in README.md is no readme_*.cpp file, word for word:\n${block}")
    endif()
  endif()
endwhile()
if(programs EQUAL 0)
  message(FATAL_ERROR "README.md shows no program")
endif()

# The guide includes its programs by name: each must exist.
file(STRINGS "${SOURCE_DIR}/docs/mainpage.md" includes REGEX "^\\\\include ")
foreach(line IN LISTS includes)
  string(REGEX REPLACE "^\\\\include +" "" name "${line}")
  if(NOT EXISTS "${SOURCE_DIR}/routekit/tests/${name}")
    message(FATAL_ERROR "the guide includes ${name}, which is not in routekit/tests/")
  endif()
endforeach()
message(STATUS "README.md shows ${programs} program(s), each a tested file")
