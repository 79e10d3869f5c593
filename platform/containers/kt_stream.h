// KtStream: a growable text buffer that the certificate and name printers
// write into. Its storage starts at 512 bytes, doubles as needed and always
// holds a terminated text.
#ifndef ZARIC_PLATFORM_CONTAINERS_KT_STREAM_H
#define ZARIC_PLATFORM_CONTAINERS_KT_STREAM_H

#include <cstddef>

struct KtStream_imp {
  char *start;  // storage
  char *end;    // one past the storage
  char *pos;    // the terminating NUL of the text
};

class KtStream {
 public:
  // KtStream makes an empty stream with 512 bytes of storage. When that
  // storage cannot be allocated the stream stays empty and drops what is
  // appended.
  KtStream() noexcept;
  // ~KtStream frees the storage and the body.
  ~KtStream();
  KtStream(const KtStream &) = delete;
  KtStream &operator=(const KtStream &) = delete;

  // append adds a terminated text (NULL adds nothing). When the storage
  // cannot grow the text is dropped whole and the stream keeps what it had.
  void append(const char *text) noexcept;
  // data returns the text written so far, owned by the stream and valid until
  // the next append or the stream's end; never NULL.
  const char *data() const noexcept;
  // length returns the number of characters written.
  size_t length() const noexcept;

 private:
  KtStream_imp *imp_;
};

#endif  // ZARIC_PLATFORM_CONTAINERS_KT_STREAM_H
