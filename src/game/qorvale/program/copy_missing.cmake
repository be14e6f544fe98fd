# Copies every file of SOURCE into TARGET that TARGET does not hold yet.
file(GLOB defaults RELATIVE ${SOURCE} ${SOURCE}/*)
file(MAKE_DIRECTORY ${TARGET})
foreach(name IN LISTS defaults)
  if(NOT EXISTS ${TARGET}/${name})
    file(COPY ${SOURCE}/${name} DESTINATION ${TARGET})
  endif()
endforeach()
