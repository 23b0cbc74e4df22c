# Fails when an ONNX Runtime library carries the runtime's telemetry uploader (the 1DS
# "OneCollector" client that onnxruntime-node's Linux builds carry from 1.29.0 on): it keeps a
# database and a device id in the user's home, leaves a log file per process in the temporary
# folder and names an event-collection endpoint. An audio plug-in must not profile its user's
# machine, so a version bump that brings it back must not go unnoticed.
#
#   cmake -DLIBRARY=<path of the library> -P tools/check-runtime-library.cmake

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no runtime library to check: '${LIBRARY}'")
endif()

# Strings only the uploader needs: its endpoint path, its configuration key, its debug log's
# name and its database's name.
set(collector_strings OneCollector eventCollectorUri mat-debug- onnxruntime\\.db)
list(JOIN collector_strings "|" pattern)

file(STRINGS "${LIBRARY}" hits REGEX "${pattern}")
if(hits)
  set(found "")
  foreach(hit IN LISTS hits)
    string(REGEX MATCHALL "${pattern}" names "${hit}")
    list(APPEND found ${names})
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(JOIN found ", " found)
  message(FATAL_ERROR "${LIBRARY} carries telemetry: ${found}")
endif()

message(STATUS "${LIBRARY}: no telemetry uploader")
