# The update server's origin must be https://host.name: a host name (no address), the default
# port, no path and no trailing slash, so that requests can go nowhere else.
# Included by the project, or run alone: cmake -DKEELPOST_UPDATE_ORIGIN=... -P check_origin.cmake
function(keelpost_check_origin origin)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT origin MATCHES "^https://${label}(\\.${label})*$")
    message(FATAL_ERROR
      "KEELPOST_UPDATE_ORIGIN='${origin}' is not an https origin with a host name: "
      "write it as https://host.name, without port, path or trailing slash.")
  endif()
  if(origin MATCHES "^https://[0-9.]+$")
    message(FATAL_ERROR "KEELPOST_UPDATE_ORIGIN='${origin}' names an IP address, not a host name.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  keelpost_check_origin("${KEELPOST_UPDATE_ORIGIN}")
endif()
