// The add-on library's entity-type functions: the demultiplexers, session
// hooks and signal hooks that its two entity types and its client entities
// are built from. The library's tests and fuzz target drive them directly;
// an application uses protocols/qvd_client/qvd_client.h only.
#ifndef ZARIC_PROTOCOLS_QVD_CLIENT_QVD_HOOKS_H
#define ZARIC_PROTOCOLS_QVD_CLIENT_QVD_HOOKS_H

#include "protocols/qvd_client/qvd_client.h"

// qvd_client_entity_type: the client side's entity type (identifier 18,
// name "qvd"), filled on first use.
const ZaricEntityType *qvd_client_entity_type() noexcept;

// Demultiplexers: 0 keeps the session; -2 for a session without an own
// entity or a datagram type of neither 0x1201 nor 0x1202 (after an error
// line); -1 for a payload that cannot be read or a hook that is missing; a
// hook's result otherwise (a refused hello gives 1 on both sides).
int qvd_zaric_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;
int qvd_zaric_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;

// Server entity type's session creator: clears the hello-received word; 0.
int qvd_server_session_creator(ZaricSession *session) noexcept;

// Signal hooks of the two types: the comm's congestion has cleared (0x20002,
// mapped to 0x21203) calls hook slot 2 of the own entity.
void qvd_client_signal_hook(ZaricSession *session, int signal, void *data) noexcept;
void qvd_server_signal_hook(ZaricSession *session, int signal, void *data) noexcept;

// The handlers every client entity is made with: the session creator
// allocates the add-on record into the application slot (-1 without
// memory); the deletor calls the end handler when the init handler ran, then
// frees the record; the established hook returns the add-on's established
// handler's result (0 without one).
int qvd_client_session_creator(ZaricSession *session) noexcept;
void qvd_client_session_deletor(ZaricSession *session) noexcept;
int qvd_client_session_established(ZaricSession *session) noexcept;

// The client entity's own protocol hooks (slots 0, 1, 2): the hello reply
// stores |status| in the record and returns 1 for a non-zero status; the data
// hook reads the command code and returns the add-on's data handler's result
// (-1 without a record, a data handler or a readable code); the signal
// handler calls the add-on's signal handler for 0x21203; 0.
int qvd_client_hello_reply_hook(ZaricSession *session, int status) noexcept;
int qvd_client_data_hook(ZaricSession *session, ZaricDatagram *dg) noexcept;
int qvd_signal_handler(ZaricSession *session, int event) noexcept;

// qvd_addon_parse_attrs stores the attribute list of qvd_client_open_addon
// (pairs ended by QVD_ADDON_END_OF_LIST) in |session|'s add-on record: 0, or
// -1 at an unknown attribute or for a session without a record.
int qvd_addon_parse_attrs(ZaricSession *session, ...) noexcept;

#endif  // ZARIC_PROTOCOLS_QVD_CLIENT_QVD_HOOKS_H
