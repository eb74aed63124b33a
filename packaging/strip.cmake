# Run by CPack on the installed files before it builds the packages: strips every ELF file and
# archive as Debian's own packaging does, removing the compiler's .comment and .note sections
# as well as the symbols: programs keep their dynamic symbols, shared libraries lose what
# relocation does not need, archives keep their symbols but lose debug information.
if(NOT CPACK_VESK_STRIP)
  message(FATAL_ERROR "strip.cmake: CPACK_VESK_STRIP names no strip program")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  set(sections --remove-section=.comment --remove-section=.note)
  if(magic STREQUAL "213c617263683e0a")  # "!<arch>\n"
    set(options --strip-debug --enable-deterministic-archives ${sections})
  elseif(magic MATCHES "^7f454c46")  # "\x7fELF"
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
      set(options --strip-unneeded ${sections})
    else()
      set(options ${sections})
    endif()
  else()
    continue()
  endif()
  execute_process(COMMAND "${CPACK_VESK_STRIP}" ${options} "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip.cmake: ${CPACK_VESK_STRIP} failed on ${file}")
  endif()
endforeach()
