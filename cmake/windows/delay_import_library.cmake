# Script mode: makes a delay-import library of a DLL from mingw-w64's import library for it, so
# that the program loads the DLL on first use (through the delay-load helper and the program's
# hook, from the system folder alone) rather than at start, where the loader would look in the
# program's own folder first.
#   cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIBRARY=... -DDLL=name.dll -DOUTPUT=lib..._delay.a -P this
execute_process(COMMAND "${NM}" "${IMPORT_LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${IMPORT_LIBRARY}")
endif()
# Each function of the DLL has a thunk ("T name") beside its import address ("I __imp_name").
string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
set(definition "LIBRARY ${DLL}\nEXPORTS\n")
foreach(thunk IN LISTS thunks)
  string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${thunk}")
  string(APPEND definition "${name}\n")
endforeach()
if(NOT thunks)
  message(FATAL_ERROR "no functions in ${IMPORT_LIBRARY}")
endif()
file(WRITE "${OUTPUT}.def" "${definition}")
execute_process(COMMAND "${DLLTOOL}" --input-def "${OUTPUT}.def" --dllname "${DLL}" --output-delaylib "${OUTPUT}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dlltool could not make ${OUTPUT}")
endif()
