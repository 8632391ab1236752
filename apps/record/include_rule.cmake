# The include rule of quelta-record's parts, which the link lists alone cannot
# keep: a quoted include is looked up beside the including file first, and an
# include with a path is looked up under every include directory, so
# "../device/device.hpp" from a sink, or <address/address.hpp> from a part
# that sees serve/, would find a header of a part it does not name. Every
# header of a part is therefore included by its name alone.
#
#   cmake -DROOT=apps/record [-DSTAMP=file] -P include_rule.cmake
#
# Prints each include that breaks the rule as FILE:LINE: why, and fails; else
# touches STAMP.
if(NOT ROOT)
  message(FATAL_ERROR "include_rule.cmake: give -DROOT=the folder of the parts")
endif()
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.hpp ${ROOT}/*.cpp.in)
list(SORT sources)
set(broken 0)
foreach(source IN LISTS sources)
  # One list element per line, empty ones too: what would split or join
  # elements (";", brackets) is taken out first.
  file(READ ${ROOT}/${source} text)
  string(REGEX REPLACE "[][;\\]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
      continue()
    endif()
    set(quote ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    get_filename_component(name ${header} NAME)
    if(quote STREQUAL "\"")
      set(shown "\"${header}\"")
    else()
      set(shown "<${header}>")
    endif()
    set(why "")
    if(header MATCHES "(^|/)\\.\\.(/|$)")
      set(why "reaches out of its part's folder")
    elseif(quote STREQUAL "\"" AND header MATCHES "/")
      set(why "names a folder")
    elseif(header MATCHES "/")
      # A path in angle brackets is the system's (<sys/stat.h>) unless it
      # leads to a header of the parts.
      file(GLOB_RECURSE found ${ROOT}/*/${name})
      foreach(candidate IN LISTS found)
        if(candidate MATCHES "/${header}$")
          set(why "names a part's folder")
        endif()
      endforeach()
    endif()
    if(why)
      message(NOTICE "${ROOT}/${source}:${number}: #include ${shown} ${why}: include a "
                     "part's header by its name alone (\"${name}\"), from a part whose link list "
                     "names that part (apps/record/README.md)")
      math(EXPR broken "${broken} + 1")
    endif()
  endforeach()
endforeach()
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} include(s) of quelta-record's parts break the include rule")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
