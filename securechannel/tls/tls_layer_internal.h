// What the TLS layer's own files share and nothing else includes.
#ifndef ZARIC_SECURECHANNEL_TLS_TLS_LAYER_INTERNAL_H
#define ZARIC_SECURECHANNEL_TLS_TLS_LAYER_INTERNAL_H

namespace zaric {

// tls_comp125_register adds method 125 to libssl's compression methods
// when the library is of the 3.0 series and the codec's self-test passes:
// true when it was added. Called once, by tls_layer_init.
bool tls_comp125_register() noexcept;

}  // namespace zaric

#endif  // ZARIC_SECURECHANNEL_TLS_TLS_LAYER_INTERNAL_H
