# Values fixed when the product is built. Tests never rely on them: they use their own keys and
# loopback hosts.
set(KORVANE_APP_NAME "Korvane" CACHE STRING "Built-in application name")
set(KORVANE_ORG_NAME "com.pellam" CACHE STRING "Organisation part of the configuration folder")
set(KORVANE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the running product")
set(KORVANE_RENDEZVOUS_SERVER "rs.korvane.net" CACHE STRING "Built-in rendezvous server host")
set(KORVANE_RS_PUB_KEY "F4OL5JdOf53W0MQrUXEtEMDIqzQsKnU4RDuK/LWBBYA=" CACHE STRING
    "Built-in rendezvous server signing key (44-character standard Base64 Ed25519 public key)")
set(KORVANE_CUSTOM_CLIENT_PUB_KEY "jEufexLPAodUxQw92WxwRse1MEyrIMwA1bs8G1xmiK8=" CACHE STRING
    "Verification key of the signed custom-client file (44-character standard Base64 Ed25519 public key)")
set(KORVANE_FINGERPRINT_AES_KEY "dYftiyUAtVAkXILmY059Dw==" CACHE STRING
    "AES-128 key of the device fingerprint (24-character standard Base64 of 16 bytes)")
if(KORVANE_FINGERPRINT_AES_KEY STREQUAL "")
  # Build trees configured before the key had a default.
  set_property(CACHE KORVANE_FINGERPRINT_AES_KEY PROPERTY VALUE "dYftiyUAtVAkXILmY059Dw==")
endif()
string(LENGTH "${KORVANE_FINGERPRINT_AES_KEY}" KORVANE_FINGERPRINT_AES_KEY_LENGTH)
if(NOT KORVANE_FINGERPRINT_AES_KEY_LENGTH EQUAL 24 OR NOT KORVANE_FINGERPRINT_AES_KEY MATCHES "==$")
  message(FATAL_ERROR "KORVANE_FINGERPRINT_AES_KEY must be the Base64 form of 16 bytes")
endif()
set(KORVANE_RELEASE_HOST "github.com" CACHE STRING "Code-hosting host of release downloads")
set(KORVANE_API_SERVER "https://admin.korvane.net" CACHE STRING
    "Built-in API server address, used when neither an API server nor a rendezvous server is configured")
set(KORVANE_SERVICE_DOMAIN "korvane.net" CACHE STRING "Domain of the built-in public service")
# Trust of downloaded update bundles. The release key is set by the release build; with an empty key
# every update is refused.
set(KORVANE_UPDATE_SIGNING_PUBLIC_KEY "" CACHE STRING
    "Ed25519 key (44-character standard Base64) that signs the manifests of update bundles")
set(KORVANE_UPDATE_TEAM_ID "" CACHE STRING "Developer team that signs update bundles; empty refuses every update")
set(KORVANE_UPDATE_BUNDLE_ID "com.pellam.korvane" CACHE STRING "Bundle identifier an update bundle must carry")
string(LENGTH "${KORVANE_UPDATE_SIGNING_PUBLIC_KEY}" KORVANE_UPDATE_SIGNING_PUBLIC_KEY_LENGTH)
if(NOT KORVANE_UPDATE_SIGNING_PUBLIC_KEY STREQUAL ""
   AND (NOT KORVANE_UPDATE_SIGNING_PUBLIC_KEY_LENGTH EQUAL 44 OR NOT KORVANE_UPDATE_SIGNING_PUBLIC_KEY MATCHES "=$"))
  message(FATAL_ERROR "KORVANE_UPDATE_SIGNING_PUBLIC_KEY must be empty or the Base64 form of 32 bytes")
endif()
set(KORVANE_STUN_SERVERS "" CACHE STRING "Comma-separated STUN servers (host:port)")
set(KORVANE_WEBRTC_STUN_SERVERS
    "stun:stun.l.google.com:19302,stun:stun1.l.google.com:19302,stun:stun2.l.google.com:19302,stun:stun3.l.google.com:19302"
    CACHE STRING "Built-in ICE servers of WebRTC sessions (four comma-separated stun:host:port URLs)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.hpp.in
               ${CMAKE_BINARY_DIR}/generated/vmk_common/build_values.hpp @ONLY)
