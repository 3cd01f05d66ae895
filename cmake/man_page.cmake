# Writes a program's man page (gzipped) from its --help with help2man; the commands' own --help
# texts go in as a section of their own.
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DSECTION=1 -DSUMMARY=... -DVERSION=...
#         [-DCOMMANDS=send|receive|...] -DOUT=.../quillfen.1.gz -P man_page.cmake
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
set(include "${OUT}.h2m")
set(include_arg)
if(COMMANDS)
  file(WRITE "${include}" "")
  set(include_arg --include=${include})
  string(REPLACE "|" ";" commands "${COMMANDS}")
  file(APPEND "${include}" "[COMMANDS]\n")
  foreach(c IN LISTS commands)
    execute_process(COMMAND "${PROGRAM}" ${c} --help OUTPUT_VARIABLE text ERROR_VARIABLE text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    file(APPEND "${include}" ".SS \"${NAME} ${c}\"\n.nf\n${text}.fi\n")
  endforeach()
endif()
set(page "${dir}/${NAME}.${SECTION}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=${SECTION} --name=${SUMMARY}
          --version-string=${VERSION} ${include_arg} --output=${page} "${PROGRAM}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME}: ${err}")
endif()
# gzip -n: the same page gives the same bytes, whenever it is made.
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
file(REMOVE "${include}")
