"""The source of a SEQUENCE OF or SET OF class: a doubly linked list of
owned elements with a current node, and the element encoder it writes its
elements with."""

from .emit import (HERROR, PRINT, EncMessages, c_str, common_members, universal_bdec,
                   universal_benc)
from .emit_value import enc_value
from .template import render

# The list mechanics. Nodes of a keep-encoding list also own the octets of
# their element as decoded.
MECHANICS = '''
    // $n

    $common
    $n::~$n() {
      RemoveAll();
    }

    $n::$node *$n::NewNode() noexcept {
      auto *node = new (std::nothrow) $node;
      if (node == nullptr) {
        return nullptr;
      }
      node->elmt = new (std::nothrow) $e;
      if (node->elmt == nullptr) {
        delete node;
        return nullptr;
      }
      $clear_encoding
      node->next = nullptr;
      node->prev = nullptr;
      return node;
    }

    $e *$n::Append() noexcept {
      $node *node = NewNode();
      if (node == nullptr) {
        return nullptr;
      }
      node->prev = last;
      if (last != nullptr) {
        last->next = node;
      } else {
        first = node;
      }
      last = node;
      curr = node;
      ++count;
      return node->elmt;
    }

    $prepend
    $n &$n::AppendCopy(const $e &elmt) noexcept {
      $node *keep = curr;
      $e *copy = Append();
      if (copy != nullptr) {
        *copy = elmt;
        curr = keep;
      }
      return *this;
    }

    void $n::RemoveCurrent() noexcept {
      $node *node = curr;
      if (node == nullptr) {
        return;
      }
      if (node->prev != nullptr) {
        node->prev->next = node->next;
      } else {
        first = node->next;
      }
      if (node->next != nullptr) {
        node->next->prev = node->prev;
        curr = node->next;
      } else {
        last = node->prev;
        curr = node->prev;
      }
      delete node->elmt;
      $free_encoding
      delete node;
      --count;
    }

    void $n::RemoveAll() noexcept {
      $node *node = first;
      while (node != nullptr) {
        $node *next = node->next;
        delete node->elmt;
        $free_encoding
        delete node;
        node = next;
      }
      first = nullptr;
      curr = nullptr;
      last = nullptr;
      count = 0;
    }

    $e *$n::GoNext() noexcept {
      if (curr == nullptr || curr->next == nullptr) {
        return nullptr;
      }
      curr = curr->next;
      return curr->elmt;
    }

    $n &$n::operator=(const $n &other) noexcept {
      if (this == &other) {
        return *this;
      }
      RemoveAll();
      for (const $node *node = other.first; node != nullptr; node = node->next) {
        if (node->elmt != nullptr) {
          AppendCopy(*node->elmt);
        }
      }
      return *this;
    }

'''
PREPEND = '''
    $e *$n::Prepend() noexcept {
      $node *node = NewNode();
      if (node == nullptr) {
        return nullptr;
      }
      node->next = first;
      if (first != nullptr) {
        first->prev = node;
      } else {
        last = node;
      }
      first = node;
      curr = node;
      ++count;
      return node->elmt;
    }

'''

# -- writing ------------------------------------------------------------------

# Goes into the anonymous namespace at the top of the source.
ELEMENT_ENCODER = '''
    // $fn writes one element of $n, identifier and length included.
    int $fn(ktAsnWriteBuf &b, $e *elmt) noexcept {
      if (elmt == nullptr) {
        return Fail($content_msg);
      }
      int sum = 0;
      $value
      return sum;
    }

'''
# Elements are written backwards, like every encoding here.
BENC_CONTENT = '''
    int $n::BEncContent(ktAsnWriteBuf &b) noexcept {
      $der_sort
      int sum = 0;
      for ($node *node = last; node != nullptr; node = node->prev) {
        int l = $fn(b, node->elmt);
        if (l < 0) {
          return -1;
        }
        sum += l;
      }
      return sum;
    }

'''
DER_SORT = '''
    // Sorted into DER order only when the buffer asks for it and has
    // storage; a single element needs no sorting.
    if (b.DerSort() > 0 && b.HasStorage() && count > 1) {
      // The collector's scratch grows only as far as the elements need;
      // the real buffer's bound is enforced when they are written into it.
      ktAsnBufSet set(count, INT_MAX);
      for ($node *node = last; node != nullptr; node = node->prev) {
        if ($fn(set.Scratch(), node->elmt) < 0) {
          return -1;
        }
        set.AddElement();
      }
      int l = set.Encoded(b);
      return l < 0 ? -1 : l;
    }
'''

# -- reading ------------------------------------------------------------------

BDEC_CONTENT = '''
    int $n::BDecContent(ktAsnReadBuf &b, int, int elmtLen, int *bytesDecoded) noexcept {
      const bool indef = elmtLen == zaric::kAsnIndefiniteLen;
      int count = 0;
      while (indef || count < elmtLen) {
        $mark_start
        int tag = BDecTag(b, &count);
        if (indef && tag == 0) {
          if (b.GetByte() != 0) {
            return Fail($eoc_msg);
          }
          ++count;
          break;
        }
        if (!$accepts) {
          return Fail($unexpected_msg);
        }
        int len = BDecLen(b, &count);
        if (len < 0 && len != zaric::kAsnIndefiniteLen) {
          return Fail($len_msg);
        }
        $e *elmt = Append();
        if (elmt == nullptr || elmt->BDecContent(b, tag, len, &count) < 0) {
          return Fail($content_msg);
        }
        $keep_encoding
      }
      // Elements running past a definite length would otherwise go unnoticed
      // in a list decoded on its own, such as an extension's value.
      if (!indef && count != elmtLen) {
        return FailAt($discrepancy_msg, b);
      }
      *bytesDecoded += count;
      return 1;
    }

'''
KEEP_ENCODING = '''
    std::span<const uint8_t> octets = b.Since(start);
    last->encoding = static_cast<uint8_t *>(malloc(octets.size()));
    if (last->encoding == nullptr) {
      return Fail($content_msg);
    }
    memcpy(last->encoding, octets.data(), octets.size());
    last->encodingLen = static_cast<int>(octets.size());
'''

DUMP = '''
    $opening
    for (const $node *node = first; node != nullptr; node = node->next) {
      if (node->elmt != nullptr) {
        $child
      }
    }
    $closing
'''


def emit_list(ctx, cls):
    """The list class's source; its element encoder goes to
    |ctx.encoders|."""
    n = cls.name
    e = cls.elem
    node = 'ktAsnEncodedListNode' if cls.keep_encoding else 'ktAsnListNode'
    own = 0x31 if cls.kind == 'SET-OF' else 0x30
    keep = cls.keep_encoding
    fn = 'Enc_%s' % n
    prepend = ctx.mod.settings['list_prepend'] == 'yes'
    lines = render(MECHANICS, n=n, node=node, e=e, common=common_members(n),
                   clear_encoding=['node->encoding = nullptr;',
                                   'node->encodingLen = 0;'] if keep else [],
                   free_encoding=['free(node->encoding);'] if keep else [],
                   prepend=render(PREPEND, n=n, node=node, e=e) if prepend else [])
    msgs = EncMessages('%s::BEncContent: attempt to encoded  Content failed' % n,
                       '%s:EncContent attempt to encoded length failed' % n,
                       '%s:EncContent attempt to encoded length failed' % n,
                       ' %s::BEncContent attempt to encoded tag failed' % n)
    ctx.encoders += render(ELEMENT_ENCODER, fn=fn, n=n, e=e, content_msg=c_str(msgs.content),
                           value=enc_value(ctx, '(*elmt)', e, None, None, msgs))
    der_sort = render(DER_SORT, node=node, fn=fn) if cls.kind == 'SET-OF' else []
    lines += render(BENC_CONTENT, n=n, node=node, fn=fn, der_sort=der_sort)
    lines += universal_benc(n, own, 'attempt to encoded content failed')
    lines += universal_bdec(n, own, 'attempt to decoded content failed')
    content_msg = c_str('%s::BDecContent: attempt to decoded contnet failed' % n)
    lines += render(
        BDEC_CONTENT, n=n, e=e,
        mark_start=['const int start = b.Offset();'] if keep else [],
        eoc_msg=c_str('%s::BDecContent: attempt to decoded Eoc failed' % n),
        accepts=ctx.accepts(cls.acc),
        unexpected_msg=c_str('%s::BDecContent Unexpected Tag' % n),
        len_msg=c_str(cls.messages.get('list_dec_len',
                                       '%s::BDecContent attempt to decocded length failed' % n)),
        content_msg=content_msg,
        keep_encoding=render(KEEP_ENCODING, content_msg=content_msg) if keep else [],
        discrepancy_msg=c_str(
            '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n))
    for d, opening, closing in ((PRINT, r'%sSEQUENCE/SET OF {\n', r' %s}\n'),
                                (HERROR, '%sSEQUENCE/SET OF  { ', ' %s} ')):
        lines += d.function(n, 1, render(DUMP, opening=d.write(opening), node=node,
                                         child=d.child('node->elmt->', 'level + 1'),
                                         closing=d.write(closing)))
    return lines
