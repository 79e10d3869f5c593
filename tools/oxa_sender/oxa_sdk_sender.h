// The sender's SDK mode: the same session as the plain mode, opened as an
// SDK client over an authenticated connection.
//
// The sender is a client entity of its own entity type (identifier 0x0A,
// name "oxa", so that its secure-channel service is "oxa"). The server is a
// peer entity named "oxa_server" of the server's type, with an address and
// an authenticated port; zaric_new_session connects to it through the
// secure channel and sends CREATE_SESSION. Once the session is established
// the sender sends what the plain mode sends, checks the echo and the
// version answers and ends the session.
//
// Configuration comes as in every SDK program: the SDK directory from
// ZARICDIR (the key file "authkeys.C" lives there), and "-v" options such as
// "-v zaric_vix_policy_file <file>" (relative to the SDK directory) or
// "-v zaric_shared_local_path <dir>"; the peer's own keys ("oxa_server
// auth_port", "oxa_server auth_type", "oxa_server zaric_entity_vix_name")
// override the command line. Its identity for the certificate methods comes
// from "--cert <file>" (PKCS#12) and "--vix-name <name>": a file with a name
// and no password opens with the internal-CA password of that name.
#ifndef ZARIC_TOOLS_OXA_SENDER_OXA_SDK_SENDER_H
#define ZARIC_TOOLS_OXA_SENDER_OXA_SDK_SENDER_H

namespace oxa_test {

// RunSdkSender runs the SDK mode for "oxa_sender --sdk AUTH_PORT [IP]
// [--cert <file>] [--vix-name <name>] [-v <key path> <value>]...": |argv|[1]
// is "--sdk"; the options may stand anywhere after it. It prints one line per
// step on stdout; when the session ends otherwise than by the sender it
// prints the end reason and, after a refused authentication, the secure
// channel's code and text. Returns the exit status: 0 when every answer
// came as expected, 1 otherwise (also for a bad command line, after the
// usage line).
int RunSdkSender(int argc, char **argv);

}  // namespace oxa_test

#endif  // ZARIC_TOOLS_OXA_SENDER_OXA_SDK_SENDER_H
