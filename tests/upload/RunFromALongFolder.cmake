# Runs a copy of a test program, with the DLLs beside it, from a folder whose
# path is longer than MAX_PATH, through the emulator (Wine): a module name cut
# at MAX_PATH would send the loader to the wrong folder.
#   cmake -DFROM=<bin> -DTO=<long folder> -DPROGRAM=<file name> -DEMULATOR=<a|b|c> -P RunFromALongFolder.cmake
string(LENGTH "${TO}" length)
if(length LESS 300)
  message(FATAL_ERROR "${TO} is only ${length} characters long")
endif()
file(REMOVE_RECURSE "${TO}")
file(MAKE_DIRECTORY "${TO}")
file(GLOB dlls "${FROM}/*.dll")
file(COPY ${dlls} "${FROM}/${PROGRAM}" "${FROM}/planted" DESTINATION "${TO}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} "${TO}/${PROGRAM}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} from ${TO}: ${status}")
endif()
