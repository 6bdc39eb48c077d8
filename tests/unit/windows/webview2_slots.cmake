# Reads headers of COM interface declarations in which every method's line
# ends in "// <vtable slot>" and writes, for the slot test, one line per
# interface and per method:
#   SV_WV2_INTERFACE(Name, Base)
#   SV_WV2_SLOT(Name, method, written_slot)
# cmake "-DIN=<header>[;<header>...]" -DOUT=<file> -P webview2_slots.cmake
# Several headers are read in the order given, as one.
set(out "")
foreach(header IN LISTS IN)
  file(STRINGS "${header}" lines)
  set(iface "")
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "^struct ([A-Za-z0-9_]+) : ([A-Za-z0-9_]+) \\{")
      set(iface "${CMAKE_MATCH_1}")
      string(APPEND out "SV_WV2_INTERFACE(${CMAKE_MATCH_1}, ${CMAKE_MATCH_2})\n")
    elseif(line MATCHES "^};")
      set(iface "")
    elseif(line MATCHES "^[ ]*virtual ")
      if(iface STREQUAL "")
        message(FATAL_ERROR "${header}:${n}: a method outside an interface")
      endif()
      if(NOT line MATCHES "^[ ]*virtual [A-Za-z0-9_ ]* ([A-Za-z0-9_]+)\\(.*// ([0-9]+)$")
        message(FATAL_ERROR "${header}:${n}: a method without its slot number (\"// <slot>\" at the end of its line)")
      endif()
      string(APPEND out "SV_WV2_SLOT(${iface}, ${CMAKE_MATCH_1}, ${CMAKE_MATCH_2})\n")
    endif()
  endforeach()
endforeach()
# Rewritten only when it changes, so the test is not rebuilt for nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${out}" @ONLY)
