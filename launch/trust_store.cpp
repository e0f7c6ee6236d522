/*
 * Makes a fresh store from a PEM bundle, or the system's default locations when none is named,
 * checking chains as of `at`.
 */
#include "launch/trust_store.h"

namespace launch {

X509_STORE* NewTrustStore(const std::string& caBundle, time_t at) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (caBundle.empty()) {
    X509_STORE_set_default_paths(store);
  } else {
    X509_STORE_load_file(store, caBundle.c_str());
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), at);
  return store;
}

}  // namespace launch
