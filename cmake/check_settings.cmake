# The build settings that the program compiles in, checked when the project is configured.
# Included by the project, or run alone with the settings to check, for example:
#   cmake -DKEELPOST_UPDATE_ORIGIN=... -DKEELPOST_STALL_SECONDS=... -DKEELPOST_TRUSTED_KEYS=... \
#         -DKEELPOST_FRESHNESS_KEYS=... \
#         -P check_settings.cmake

# The update server's origin must be https://host.name: a host name (no address), the default
# port, no path and no trailing slash, so that requests can go nowhere else.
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

# The seconds a request may go without progress before it fails: a positive whole number in
# plain digits, at most 2147483 (about 24 days), so that it counts in milliseconds in a 32-bit
# long, which is what libcurl takes on Windows.
function(keelpost_check_stall_seconds seconds)
  if(NOT seconds MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$" OR seconds GREATER 2147483)
    message(FATAL_ERROR
      "KEELPOST_STALL_SECONDS='${seconds}' is not a whole number of seconds from 1 to 2147483.")
  endif()
endfunction()

# The keys that sign releases (KEELPOST_TRUSTED_KEYS) or the freshness statement
# (KEELPOST_FRESHNESS_KEYS): each the base64 line of a minisign public key file, that is the
# algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key in 56 characters, which always start
# with "RW" and a third character from Q to T; keys separated by semicolons. Empty: none.
function(keelpost_check_keys setting keys)
  if(keys STREQUAL "")
    return()
  endif()
  string(CONCAT hint "Give the second line of each minisign public key file (56 characters "
         "starting with RW, as `minisign -G` writes it), keys separated by semicolons, without "
         "spaces.")
  # A stray or doubled semicolon, named as such rather than as a malformed empty key.
  if(keys MATCHES "(^|;)(;|$)")
    message(FATAL_ERROR "${setting}='${keys}' holds an empty key. ${hint}")
  endif()
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[Q-T][A-Za-z0-9+/]+$")
      message(FATAL_ERROR
        "${setting}: '${key}' is not a minisign Ed25519 public key. ${hint}")
    endif()
  endforeach()
endfunction()

function(keelpost_check_trusted_keys keys)
  keelpost_check_keys(KEELPOST_TRUSTED_KEYS "${keys}")
endfunction()

# The keys of the freshness statement sign it alone: the online key that re-signs it every day is
# kept where a release key must never be, so a key may not stand in both settings. The statement
# names the packages by their hashes, which only a build that checks what it installs compares.
function(keelpost_check_freshness_keys keys trusted)
  keelpost_check_keys(KEELPOST_FRESHNESS_KEYS "${keys}")
  if(keys STREQUAL "")
    return()
  endif()
  if(trusted STREQUAL "")
    message(FATAL_ERROR
      "KEELPOST_FRESHNESS_KEYS is set, but KEELPOST_TRUSTED_KEYS is empty: the freshness "
      "statement is checked only by a build that checks the signatures of what it installs.")
  endif()
  # The same Ed25519 key under another key id is the same key: compared by the last 40
  # characters, which hold the key's last 30 bytes alone.
  set(trusted_parts "")
  foreach(key IN LISTS trusted)
    string(SUBSTRING "${key}" 16 40 part)
    list(APPEND trusted_parts "${part}")
  endforeach()
  foreach(key IN LISTS keys)
    string(SUBSTRING "${key}" 16 40 part)
    list(FIND trusted_parts "${part}" found)  # not IN_LIST: no policy is set when run with -P
    if(NOT found EQUAL -1)
      message(FATAL_ERROR
        "KEELPOST_FRESHNESS_KEYS: '${key}' is in KEELPOST_TRUSTED_KEYS too. A key signs either "
        "releases or the freshness statement, never both: make another key pair for the "
        "statement.")
    endif()
  endforeach()
endfunction()

# The key id of a key checked above, as minisign and keelpost write it: 16 hexadecimal digits of
# the 8 bytes that follow "Ed", read as a little-endian number.
function(keelpost_key_id key out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  # The first 16 characters hold the first 12 bytes, 3 for every 4 characters.
  set(bytes "")
  foreach(group RANGE 0 12 4)
    set(value 0)
    foreach(offset RANGE 0 3)
      math(EXPR position "${group} + ${offset}")
      string(SUBSTRING "${key}" ${position} 1 character)
      string(FIND "${alphabet}" "${character}" digit)
      math(EXPR value "(${value} << 6) | ${digit}")
    endforeach()
    foreach(shift 16 8 0)
      math(EXPR byte "(${value} >> ${shift}) & 255")
      list(APPEND bytes ${byte})
    endforeach()
  endforeach()
  set(id "")
  foreach(index RANGE 2 9)
    list(GET bytes ${index} byte)
    math(EXPR hex "${byte} + 256" OUTPUT_FORMAT HEXADECIMAL)  # 0x1XX: always two digits after 1
    string(SUBSTRING "${hex}" 3 2 hex)
    string(TOUPPER "${hex}" hex)
    set(id "${hex}${id}")
  endforeach()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED KEELPOST_UPDATE_ORIGIN)
    keelpost_check_origin("${KEELPOST_UPDATE_ORIGIN}")
  endif()
  if(DEFINED KEELPOST_STALL_SECONDS)
    keelpost_check_stall_seconds("${KEELPOST_STALL_SECONDS}")
  endif()
  if(DEFINED KEELPOST_TRUSTED_KEYS)
    keelpost_check_trusted_keys("${KEELPOST_TRUSTED_KEYS}")
  endif()
  if(DEFINED KEELPOST_FRESHNESS_KEYS)
    keelpost_check_freshness_keys("${KEELPOST_FRESHNESS_KEYS}" "${KEELPOST_TRUSTED_KEYS}")
  endif()
endif()
