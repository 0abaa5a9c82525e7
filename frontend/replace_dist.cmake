# cmake -DNEXT=<new build> -DDIST=<copy> -P replace_dist.cmake
# Puts a finished front-end build in the place of the build folder's copy: two renames, so the
# copy is missing only between them, never while Vite writes.
if(NOT NEXT OR NOT DIST)
  message(FATAL_ERROR "usage: cmake -DNEXT=<dir> -DDIST=<dir> -P replace_dist.cmake")
endif()
file(REMOVE_RECURSE "${DIST}.old")
if(EXISTS "${DIST}")
  file(RENAME "${DIST}" "${DIST}.old")
endif()
file(RENAME "${NEXT}" "${DIST}")
file(REMOVE_RECURSE "${DIST}.old")
