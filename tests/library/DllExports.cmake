# cmake -DDLL=<ZentOrqStoreService.dll> -DOBJDUMP=<objdump> -DCXXFILT=<c++filt> -P DllExports.cmake
#
# Reads the DLL's export table and checks the contract: each exported class,
# the two handler template instances among them, exports its constructors,
# copy assignment, destructor and virtual table; nothing else of ours leaves
# the DLL but members of the exported classes (and of the registry instances
# the custom replies reach).
cmake_minimum_required(VERSION 3.25)
foreach(var DLL OBJDUMP CXXFILT)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

get_filename_component(dir ${DLL} DIRECTORY)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_FILE ${dir}/DllExports.table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
# The "[Ordinal/Name Pointer] Table" lists one "[  n] name" line per export
# (the address table's lines hold blanks).
file(STRINGS ${dir}/DllExports.table rows REGEX "^\t\\[ *[0-9]+\\] [^ ]+$")
set(mangled "")
foreach(row ${rows})
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" name "${row}")
  string(APPEND mangled "${name}\n")
endforeach()
if(mangled STREQUAL "")
  message(FATAL_ERROR "no export table in ${DLL}")
endif()
file(WRITE ${dir}/DllExports.mangled "${mangled}")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${dir}/DllExports.mangled OUTPUT_VARIABLE demangled)
string(REPLACE "\n" ";" exports "${demangled}")
list(FILTER exports EXCLUDE REGEX "^$")
list(LENGTH exports count)

set(policy "std::shared_ptr<zentorq::PyloUploadPolicy>")
set(wstring "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >")
# Name as a class, name as its constructors are called.
set(contract
  "PyloStoreClient|PyloStoreClient"
  "PyloUploadPolicy|PyloUploadPolicy"
  "PyloUploadPolicyResponseHandler|PyloUploadPolicyResponseHandler"
  "IResponseHandler<${policy} >|IResponseHandler"
  "PyloResponseHandler<${policy} >|PyloResponseHandler")
set(allowed
  PyloStoreClient PyloUploadPolicy PyloUploadPolicyResponseHandler
  "IResponseHandler<${policy} >" "PyloResponseHandler<${policy} >"
  "ResponseHandlerRegistry<${policy} >" "ResponseHandlerRegistry<${wstring} >")

set(faults "")
foreach(entry ${contract})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 class)
  list(GET parts 1 short)
  set(c "zentorq::${class}")
  set(wanted
    "default constructor|${c}::${short}()"
    "copy constructor|${c}::${short}(${c} const&)"
    "copy assignment|${c}::operator=(${c} const&)"
    "destructor|${c}::~${short}()"
    "virtual table|vtable for ${c}")
  set(found "")
  foreach(want ${wanted})
    string(FIND "${want}" "|" bar)
    string(SUBSTRING "${want}" 0 ${bar} what)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${want}" ${bar} -1 symbol)
    list(FIND exports "${symbol}" at)
    if(at EQUAL -1)
      list(APPEND faults "missing: ${symbol} (${what})")
    else()
      list(APPEND found "${what}")
    endif()
  endforeach()
  list(JOIN found ", " found)
  message(STATUS "${c}: ${found}")
endforeach()

# Ours is zentorq's, or a typeinfo or vtable of it; it must belong to an exported class.
foreach(symbol ${exports})
  string(REGEX REPLACE "^(vtable for |typeinfo for |typeinfo name for )" "" owner "${symbol}")
  set(ok FALSE)
  foreach(class ${allowed})
    string(FIND "${owner}" "zentorq::${class}::" at)
    if(at EQUAL 0 OR owner STREQUAL "zentorq::${class}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    string(FIND "${symbol}" "zentorq" ours)
    if(NOT ours EQUAL -1)
      list(APPEND faults "internal symbol exported: ${symbol}")
    else()
      list(APPEND faults "foreign symbol exported: ${symbol}")
    endif()
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${DLL}: ${count} exports\n  ${text}")
endif()
message(STATUS "${DLL}: ${count} exports, each a member of an exported class; the contract's members all there")
