# Generates the built-in trust anchors from a directory of PEM root certificates (Debian's
# ca-certificates keeps the Mozilla set in /usr/share/ca-certificates/mozilla). Run with -P:
#   cmake -DCERT_DIR=<dir> -DOUTPUT=<file.cpp> -P TrustAnchors.cmake
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
if(NOT certs)
  message(FATAL_ERROR "no root certificates in ${CERT_DIR} (install ca-certificates)")
endif()
set(body "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(STRIP "${pem}" pem)
  get_filename_component(name "${cert}" NAME)
  string(APPEND body "    // ${name}\n    R\"PEM(${pem})PEM\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${CERT_DIR}; do not edit.\n#include <string_view>\n\nnamespace vmk_common {\n\n"
     "extern const std::string_view kBuiltinTrustAnchorsPem[];\nextern const std::size_t kBuiltinTrustAnchorCount;\n\n"
     "const std::string_view kBuiltinTrustAnchorsPem[] = {\n${body}};\n"
     "const std::size_t kBuiltinTrustAnchorCount = sizeof(kBuiltinTrustAnchorsPem) / sizeof(kBuiltinTrustAnchorsPem[0]);\n\n"
     "}  // namespace vmk_common\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
