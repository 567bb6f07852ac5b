# Writes OUTPUT: the catalog text of INPUT with its empty "catalog_revision" replaced by the SHA-1
# of INPUT, so the revision changes whenever the catalog's content does.
file(READ ${INPUT} text)
string(SHA1 revision "${text}")
set(placeholder "\"catalog_revision\": \"\"")
string(FIND "${text}" "${placeholder}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${INPUT} must hold ${placeholder}; the build fills in the revision")
endif()
string(REPLACE "${placeholder}" "\"catalog_revision\": \"${revision}\"" text "${text}")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
