# SPDX-License-Identifier: MIT
# Fails unless every complete program (a C++ block with a main) in the
# README and in the guide, docs/mainpage.md, is one of the snippet files
# routekit/tests/readme_*.cpp, word for word: the file from its first
# #include to its end. Fails too when either document shows no program,
# so that a change of fence or layout that hides them all is not taken
# for success.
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

# Checks the programs of one document, block by block, and sets
# `programs` in the caller to how many it shows. Searched in the text as a
# whole, since a list of its lines would split at every semicolon.
function(check_programs document)
  file(READ "${SOURCE_DIR}/${document}" text)
  set(count 0)
  while(TRUE)
    string(FIND "${text}" "\n```cpp\n" start)
    if(start EQUAL -1)
      break()
    endif()
    math(EXPR start "${start} + 8")
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" "\n```\n" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${document} has a C++ block that does not end")
    endif()
    math(EXPR length "${end} + 1")
    string(SUBSTRING "${text}" 0 ${length} block)
    string(SUBSTRING "${text}" ${length} -1 text)
    string(FIND "${block}" "int main(" has_main)
    if(NOT has_main EQUAL -1)
      math(EXPR count "${count} + 1")
      set(found FALSE)
      foreach(name ${snippet_bodies})
        if(body_${name} STREQUAL block)
          set(found TRUE)
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR
          "this program in ${document} is no readme_*.cpp file, word for word:\n${block}")
      endif()
    endif()
  endwhile()
  if(count EQUAL 0)
    message(FATAL_ERROR "${document} shows no program")
  endif()
  set(programs ${count} PARENT_SCOPE)
endfunction()

check_programs(README.md)
set(readme_programs ${programs})
check_programs(docs/mainpage.md)
message(STATUS "README.md shows ${readme_programs} program(s) and docs/mainpage.md "
  "${programs}, each a tested file")
