# cmake -DLIBRARY=<library> -DTABLE=<table> (-DOBJDUMP=<objdump> | -DNM=<nm>) -DCXXFILT=<c++filt>
#       -P DllExports.cmake
#
# Reads what a shared library exports (a DLL's export table through MinGW's
# objdump, an ELF object's dynamic symbols through nm) and checks it against a
# table: each member the table wants is there, and nothing else leaves the
# library but members of the table's classes and its functions.
#
# The table is a CMake file of calls, each symbol as c++filt writes it:
#   exported_class(<class> [COPYABLE] [VIRTUAL] [QOBJECT] [<member>...])
#     COPYABLE: default and copy constructor, copy assignment, destructor
#     VIRTUAL:  the virtual table
#     QOBJECT:  the virtual table and what moc adds
#     <member>: what follows "<class>::"
#   exported_function(<function>)   wanted, as a whole
#   exported_members(<class>)       its members may leave; none is wanted
# FORMAT (PE or ELF) is set for the table, where the two write a type differently.
cmake_minimum_required(VERSION 3.25)
foreach(var LIBRARY TABLE CXXFILT)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(wanted "")  # "<owner>|<label>|<symbol>", in the table's order
set(owners "")  # classes whose members may leave
set(functions "")
function(exported_class class)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "COPYABLE;VIRTUAL;QOBJECT" "" "")
  # The constructors' name: the class's own, without namespace or template arguments.
  string(REGEX REPLACE "<.*$" "" short "${class}")
  string(REGEX REPLACE "^.*::" "" short "${short}")
  set(rows "")
  if(ARG_COPYABLE)
    list(APPEND rows
      "default constructor|${class}::${short}()"
      "copy constructor|${class}::${short}(${class} const&)"
      "copy assignment|${class}::operator=(${class} const&)"
      "destructor|${class}::~${short}()")
  endif()
  if(ARG_VIRTUAL OR ARG_QOBJECT)
    list(APPEND rows "virtual table|vtable for ${class}")
  endif()
  if(ARG_QOBJECT)
    list(APPEND rows
      "staticMetaObject|${class}::staticMetaObject"
      "metaObject|${class}::metaObject() const"
      "qt_metacast|${class}::qt_metacast(char const*)"
      "qt_metacall|${class}::qt_metacall(QMetaObject::Call, int, void**)")
  endif()
  foreach(member ${ARG_UNPARSED_ARGUMENTS})
    string(REGEX REPLACE "(\\[abi:[^]]*\\])?\\(.*$" "" label "${member}")
    list(APPEND rows "${label}|${class}::${member}")
  endforeach()
  foreach(row ${rows})
    list(APPEND wanted "${class}|${row}")
  endforeach()
  set(wanted "${wanted}" PARENT_SCOPE)
  set(owners "${owners};${class}" PARENT_SCOPE)
endfunction()
function(exported_function function)
  string(REGEX REPLACE "\\(.*$" "" label "${function}")
  list(APPEND wanted "functions|${label}|${function}")
  set(wanted "${wanted}" PARENT_SCOPE)
  set(functions "${functions};${function}" PARENT_SCOPE)
endfunction()
function(exported_members class)
  set(owners "${owners};${class}" PARENT_SCOPE)
endfunction()

get_filename_component(name ${LIBRARY} NAME)
set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
if(OBJDUMP)
  set(FORMAT PE)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_FILE ${work}.table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
  endif()
  # The "[Ordinal/Name Pointer] Table" lists one "[  n] name" line per export
  # (the address table's lines hold blanks).
  file(STRINGS ${work}.table rows REGEX "^\t\\[ *[0-9]+\\] [^ ]+$")
  list(TRANSFORM rows REPLACE "^\t\\[ *[0-9]+\\] " "")
elseif(NM)
  set(FORMAT ELF)
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_FILE ${work}.table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed")
  endif()
  # "<address> <type> <name>"; constructors and destructors come once per variant.
  file(STRINGS ${work}.table rows REGEX "^[0-9a-f]+ [A-Za-z] [^ ]+$")
  list(TRANSFORM rows REPLACE "^[0-9a-f]+ [A-Za-z] " "")
else()
  message(FATAL_ERROR "neither OBJDUMP nor NM given")
endif()
list(REMOVE_DUPLICATES rows)
list(LENGTH rows count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exports in ${LIBRARY}")
endif()
list(JOIN rows "\n" mangled)
file(WRITE ${work}.mangled "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${work}.mangled OUTPUT_VARIABLE demangled RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${CXXFILT} failed")
endif()
string(REGEX REPLACE "\n$" "" demangled "${demangled}")
string(REPLACE "\n" ";" exports "${demangled}")
list(LENGTH exports demangledCount)
# A "[" without its "]" would join list items.
if(NOT demangledCount EQUAL count)
  message(FATAL_ERROR "${count} exports, but ${demangledCount} demangled names")
endif()

include(${TABLE})
if(NOT wanted)
  message(FATAL_ERROR "${TABLE} wants nothing")
endif()

# Shorter names in what is printed.
set(wstring "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >")
function(show owner found)
  list(JOIN found ", " found)
  string(REPLACE "${wstring}" "std::wstring" owner "${owner}")
  message(STATUS "${owner}: ${found}")
endfunction()
set(faults "")
set(shown "")
set(found "")
foreach(entry ${wanted})
  string(REGEX MATCH "^[^|]*\\|[^|]*\\|" head "${entry}")
  string(LENGTH "${head}" at)
  string(SUBSTRING "${entry}" ${at} -1 symbol)
  string(REGEX REPLACE "\\|.*$" "" owner "${head}")
  string(REGEX REPLACE "^[^|]*\\|([^|]*)\\|$" "\\1" label "${head}")
  if(NOT owner STREQUAL shown)
    if(shown)
      show("${shown}" "${found}")
    endif()
    set(shown "${owner}")
    set(found "")
  endif()
  list(FIND exports "${symbol}" at)
  if(at EQUAL -1)
    string(REPLACE "${wstring}" "std::wstring" symbol "${symbol}")
    list(APPEND faults "missing: ${symbol} (${label})")
  else()
    list(APPEND found "${label}")
  endif()
endforeach()
show("${shown}" "${found}")

# Each export, or what its virtual table, type information or guard variable
# is of, must be a member of a class of the table (not of a type nested in
# one, which the class's export does not cover), or one of its functions.
foreach(symbol ${exports})
  string(REGEX REPLACE "^(vtable for |typeinfo for |typeinfo name for |guard variable for )" "" owner "${symbol}")
  set(ok FALSE)
  foreach(function ${functions})
    string(FIND "${owner}" "${function}" at)
    if(at EQUAL 0)
      set(ok TRUE)
    endif()
  endforeach()
  foreach(class ${owners})
    string(LENGTH "${class}::" length)
    string(FIND "${owner}" "${class}::" at)
    if(owner STREQUAL class)
      set(ok TRUE)
    elseif(at EQUAL 0)
      # The member's name, up to its parameters, holds no "::" outside template arguments.
      string(SUBSTRING "${owner}" ${length} -1 member)
      string(REGEX REPLACE "\\(.*$" "" member "${member}")
      set(before "")
      while(NOT before STREQUAL member)
        set(before "${member}")
        string(REGEX REPLACE "<[^<>]*>" "" member "${member}")
      endwhile()
      string(FIND "${member}" "::" nested)
      if(nested EQUAL -1)
        set(ok TRUE)
      endif()
    endif()
  endforeach()
  if(NOT ok)
    string(REPLACE "${wstring}" "std::wstring" symbol "${symbol}")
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
  message(FATAL_ERROR "${LIBRARY}: ${count} exports\n  ${text}")
endif()
message(STATUS "${LIBRARY}: ${count} exports, each of a class or function of the table; all it wants are there")
