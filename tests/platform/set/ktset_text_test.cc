// The set text form: the grammar's results and messages, the writer, and
// generated trees written and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/set/ktset.h"
#include "tests/platform/set/ktset_tree.h"

namespace {

using ktset_test::text_of;

std::string ErrorsText() {
  std::string all;
  char **errors = ktset_get_errors();
  for (int i = 0; errors != nullptr && errors[i] != nullptr; ++i) {
    all += errors[i];
  }
  return all;
}

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) {
    text += "(n :x ";
  }
  text += "(leaf)";
  for (int i = 0; i < depth - 1; ++i) {
    text += ")";
  }
  return text;
}

struct ReadCase {
  const char *name;
  std::string text;
  const char *written;  // the node written back, or NULL when the read fails
  const char *errors;   // the messages of the read
  int kind;
};

TEST(KtSetTextReadTest, GrammarResultsAndMessages) {
  const ReadCase cases[] = {
      {"leaf", "(a)", "(a)\n", "", 0},
      {"empty name", "()", "()\n", "", 0},
      {"quoted name", "(\"a b\" :\"k y\" (\"v)\"))", "(\"a b\"\n\t:\"k y\" (\"v)\")\n)\n", "", 0},
      {"bare name with ( and :", "(a(b:c)", "(\"a(b:c\")\n", "", 0},
      {"duplicate attributes", "(a :x (1) :x (2))", "(a\n\t:x (1)\n\t:x (2)\n)\n", "", 0},
      {"empty attribute name", "(a : (v))", "(a\n\t: (v)\n)\n", "", 0},
      {"reference", "(a :x (v) :y v)", "(a\n\t:x (v)\n\t:y v\n)\n", "", 0},
      {"comment", "(a # note\n:x (1))", "(a\n\t:x (1)\n)\n", "", 0},
      {"0xFF is a blank between tokens", "(a \xff :x \xff (1))", "(a\n\t:x (1)\n)\n", "", 0},
      {"0xFF is a byte of a name", "(a\xff)", "(\"a\xff\")\n", "", 0},
      {"only the first node is read", "(a) (b", "(a)\n", "", 0},
      // A blank after '(' gives the empty name; "a" is then no attribute.
      {"blank after (", "( a)", nullptr, "ERROR: Bad format at name <a>: Syntax Error\n", 2},
      {"reference out of scope", "(a :y v)", nullptr, "ERROR: Cannot use <a::v>: Not in Scope\n",
       4},
      {"reference at the top", "v", nullptr, "ERROR: Cannot use <::v>: Not in Scope\n", 4},
      {"definition hidden once its scope is left", "(r :a (b :c (x)) :d x)", nullptr,
       "ERROR: Cannot use <r::x>: Not in Scope\n", 4},
      {"value at the end", "(a :x", nullptr, "", 0},
      {"attribute name at the end", "(a", nullptr,
       "ERROR: Cannot get attribute name: Unexpected EOF\n", 1},
      {"name after : at the end", "(a :", nullptr, "ERROR: Cannot get name: Unexpected EOF\n", 1},
      {"nothing", "", nullptr, "", 0},
      {"only a comment", "  # c\n", nullptr, "", 0},
      {"63 nested nodes", Nested(63), "", "", 0},
      {"64 nested nodes", Nested(64), nullptr, "", 0},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    KtSet *node = ktset_read_string(c.text.c_str());
    EXPECT_EQ(ErrorsText(), c.errors);
    EXPECT_EQ(ktset_last_error_kind(), c.kind);
    if (c.written == nullptr) {
      EXPECT_EQ(node, nullptr);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->refs(), 0);
    EXPECT_EQ(ktset_get_errors(), nullptr);
    if (c.written[0] != '\0') {
      EXPECT_EQ(text_of(node), c.written);
    }
    ktobj_free(node);
  }
}

TEST(KtSetTextReadTest, ReferenceIsTheSameNode) {
  KtSet *node = ktset_read_string("(a :x (v :k (1)) :y v)");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->nth(0), node->nth(1));
  EXPECT_EQ(node->nth(0)->refs(), 2);
  ktobj_free(node);
}

// A long text makes the reader cache its names and take their atoms' counts
// in bulk. Once the tree read is released, or the read fails halfway, no
// name of the text may still be held.
TEST(KtSetTextReadTest, LongReadsHoldNoNamesAfterwards) {
  std::string body = "(long-root\n";
  for (int i = 0; i < 3000; ++i) {
    body +=
        "\t:held-attr-" + std::to_string(i % 40) + " (held-val-" + std::to_string(i % 300) + ")\n";
  }
  struct Case {
    const char *what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"whole", body + ")\n", true},
      {"failing at a reference to an unknown name", body + "\t:held-attr-1 held-missing\n", false},
  };
  auto alive = [](const std::string &name) {
    KtAtom atom;
    return KtAtom::find(name.c_str(), &atom);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KtSet *tree = ktset_read_string(c.text.c_str());
    ASSERT_EQ(tree != nullptr, c.read);
    if (tree != nullptr) {
      EXPECT_EQ(tree->count(), 3000);
      EXPECT_TRUE(alive("held-attr-7"));
      EXPECT_TRUE(alive("held-val-299"));
    }
    ktobj_free(tree);
    int held = 0;
    for (int i = 0; i < 300; ++i) {
      held += alive("held-attr-" + std::to_string(i)) + alive("held-val-" + std::to_string(i));
    }
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(alive("long-root"));
  }
}

TEST(KtSetTextReadTest, MessagesCarryFileAndLine) {
  ktset_set_filename("keys.C");
  EXPECT_EQ(ktset_read_string("(a\n:x (1)\n:y v)"), nullptr);
  EXPECT_EQ(ErrorsText(), "\"keys.C\", line 3: ERROR: Cannot use <a::v>: Not in Scope\n");

  // Reads do not reset the line: the next read counts on.
  ktset_set_filename("f");
  KtSet *node = ktset_read_string("(a\n\n)");
  ktobj_free(node);
  EXPECT_EQ(ktset_read_string("\nv"), nullptr);
  EXPECT_EQ(ErrorsText(), "\"f\", line 4: ERROR: Cannot use <::v>: Not in Scope\n");

  // However long the file name and the names, a message stays within its
  // 2048 bytes.
  std::string long_name(5000, 'p');
  ktset_set_filename(long_name.c_str());
  EXPECT_EQ(ktset_read_string(("(a :y " + std::string(4000, 'v') + ")").c_str()), nullptr);
  std::string message = ErrorsText();
  EXPECT_LT(message.size(), 2048u);
  EXPECT_EQ(message.rfind("\"ppp", 0), 0u);
  EXPECT_EQ(message.substr(message.size() - 15), ": Not in Scope\n");

  ktset_set_filename(nullptr);
  EXPECT_EQ(ktset_read_string(nullptr), nullptr);
  EXPECT_EQ(ktset_get_errors(), nullptr);
}

// Each thread has its own messages.
TEST(KtSetTextReadTest, ErrorsArePerThread) {
  EXPECT_EQ(ktset_read_string("v"), nullptr);
  std::thread([] {
    EXPECT_EQ(ktset_get_errors(), nullptr);
    KtSet *node = ktset_read_string("(ok)");
    EXPECT_NE(node, nullptr);
    ktobj_free(node);
  }).join();
  EXPECT_EQ(ktset_last_error_kind(), 4);
}

TEST(KtSetTextWriteTest, LayoutQuotingAndReferences) {
  KtSet *keys = ktobj_new("keys");
  KtSet *srv = ktobj_new("srv 1");
  keys->add(KtAtom("name"), srv);
  ktobj_put(keys, "port", "7");
  ktobj_put(keys, "_private", "hidden");
  EXPECT_EQ(text_of(keys), "(keys\n\t:name (\"srv 1\")\n\t:port (7)\n)\n");
  keys->put(KtAtom("port"), srv);
  EXPECT_EQ(text_of(keys), "(keys\n\t:name (\"srv 1\")\n\t:port \"srv 1\"\n)\n");
  ktobj_free(keys);

  KtSet *leaf = ktobj_new("x");
  EXPECT_EQ(text_of(leaf), "(x)\n");
  ktobj_free(leaf);

  const char *quoted[] = {"a b", "a:b", "a(b", "a)b", "t\xc3\xa9", "#x", "a\"b", "a\tb"};
  for (const char *name : quoted) {
    SCOPED_TRACE(name);
    KtSet *node = ktobj_new(name);
    std::string text = text_of(node);
    EXPECT_EQ(text.substr(0, 2), "(\"");
    KtSet *back = ktset_read_string(text.c_str());
    ASSERT_NE(back, nullptr);
    std::string expect = name;
    for (char &ch : expect) {
      ch = ch == '"' ? '\'' : ch;  // the form has no escape for '"'
    }
    EXPECT_EQ(ktobj_name(back), expect);
    ktobj_free(back);
    ktobj_free(node);
  }
}

// The fault: the writer referred to a repeated node by identity, but the
// reader binds a bare name to the newest definition of that name. With
// another node of the same name written in between, the reader bound the
// wrong node. A bare name is now written only when the reader will bind it to
// this very node.
TEST(KtSetTextWriteTest, RepeatedNodeAfterAnotherOfItsNameIsWrittenInFull) {
  KtSet *root = ktobj_new("r");
  KtSet *first = ktobj_new("a");
  ktobj_put(first, "v", "1");
  KtSet *second = ktobj_new("a");
  ktobj_put(second, "v", "2");
  root->add(KtAtom("p"), first);
  root->add(KtAtom("q"), second);
  root->add(KtAtom("r"), first);
  root->add(KtAtom("s"), second);  // the newest definition of "a" again
  std::string text = text_of(root);
  KtSet *back = ktset_read_string(text.c_str());
  ASSERT_NE(back, nullptr) << text;
  EXPECT_STREQ(ktobj_get(back->nth(2), "v"), "1") << text;
  EXPECT_STREQ(ktobj_get(back->nth(3), "v"), "2") << text;
  std::string why;
  EXPECT_TRUE(ktset_test::TreeMatcher().match(root, back, &why)) << why;
  ktobj_free(back);
  ktobj_free(root);
}

// A node nested deeper than the reader accepts, or a tree that contains
// itself, is not written: the text could not be read back.
TEST(KtSetTextWriteTest, RefusesWhatCannotBeReadBack) {
  KtSet *ok = ktset_read_string(Nested(63).c_str());
  ASSERT_NE(ok, nullptr);
  EXPECT_NE(ktset_to_string(nullptr, 0, ok), nullptr);
  KtSet *deeper = ktobj_new("n");
  deeper->add(KtAtom("x"), ok);
  EXPECT_EQ(ktset_to_string(nullptr, 0, deeper), nullptr);
  EXPECT_EQ(ktset_write_file(stdout, deeper), -1);
  ktobj_free(deeper);

  KtSet *loop = ktobj_new("loop");
  loop->add(KtAtom("self"), loop);
  EXPECT_EQ(ktset_to_string(nullptr, 0, loop), nullptr);
  ktset_ref(loop);  // breaking the cycle must not free it yet
  loop->remove(KtAtom("self"));
  ktobj_free(loop);
}

TEST(KtSetTextWriteTest, CallersBufferAndOwnBuffer) {
  KtSet *node = ktobj_new("abc");  // "(abc)\n": 6 bytes and the NUL
  char buf[8];
  EXPECT_EQ(ktset_to_string(buf, 7, node), buf);
  EXPECT_STREQ(buf, "(abc)\n");
  EXPECT_EQ(ktset_to_string(buf, 6, node), nullptr);
  EXPECT_EQ(ktset_to_string(buf, 0, node), nullptr);
  EXPECT_STREQ(ktset_to_string(buf, 1, nullptr), "");
  EXPECT_STREQ(ktset_to_string(nullptr, 0, nullptr), "");
  ktobj_free(node);

  // A quoted name far longer than the buffer's first doubling.
  std::string big(100000, ' ');
  KtSet *wide = ktobj_new(big.c_str());
  std::string text = text_of(wide);
  EXPECT_EQ(text, "(\"" + big + "\")\n");
  ktobj_free(wide);
}

TEST(KtSetTextWriteTest, WriteFile) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  KtSet *node = ktset_read_string("(a :b (c))");
  EXPECT_EQ(ktset_write_file(file, node), 0);
  EXPECT_EQ(ktset_write_file(file, nullptr), -1);
  rewind(file);
  KtSet *back = ktset_read_file(file);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(text_of(back), text_of(node));
  ktobj_free(back);
  ktobj_free(node);
  fclose(file);
}

FILE *FileWith(const std::string &bytes) {
  FILE *file = tmpfile();
  if (file != nullptr) {
    fwrite(bytes.data(), 1, bytes.size(), file);
    rewind(file);
  }
  return file;
}

// A file with CR LF line ends reads like its LF twin; a string keeps the CR.
TEST(KtSetTextFileTest, CrLfFileReadsLikeLf) {
  ktset_test::TreeOptions opt;
  KtSet *tree = ktset_test::random_tree(7, opt);
  std::string lf = text_of(tree);
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  FILE *lf_file = FileWith(lf);
  FILE *crlf_file = FileWith(crlf);
  ASSERT_NE(lf_file, nullptr);
  ASSERT_NE(crlf_file, nullptr);
  KtSet *from_lf = ktset_read_file(lf_file);
  KtSet *from_crlf = ktset_read_file(crlf_file);
  ASSERT_NE(from_lf, nullptr);
  ASSERT_NE(from_crlf, nullptr) << ErrorsText();
  EXPECT_EQ(text_of(from_crlf), text_of(from_lf));
  EXPECT_EQ(text_of(from_lf), lf);
  ktobj_free(from_lf);
  ktobj_free(from_crlf);
  fclose(lf_file);
  fclose(crlf_file);
  ktobj_free(tree);

  KtSet *kept = ktset_read_string("(a\r\n)");
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(ktobj_name(kept), "a\r");
  ktobj_free(kept);
}

// A file is read in blocks: names and lines that cross a block boundary, and
// a name longer than the first name buffer.
TEST(KtSetTextFileTest, LongNamesAcrossBlocks) {
  std::string name(20000, 'n');
  std::string text = "(r\r\n :a (" + name + ")\r\n :b " + name + ")";
  FILE *file = FileWith(text);
  ASSERT_NE(file, nullptr);
  KtSet *node = ktset_read_file(file);
  ASSERT_NE(node, nullptr) << ErrorsText();
  EXPECT_EQ(node->nth(0), node->nth(1));
  EXPECT_EQ(ktobj_get(node, "a"), name);
  ktobj_free(node);
  fclose(file);

  FILE *empty = FileWith("");
  EXPECT_EQ(ktset_read_file(empty), nullptr);
  EXPECT_EQ(ktset_last_error_kind(), 0);
  fclose(empty);
}

// The strict reader takes one set and nothing after it but blanks and
// comments; the plain reader keeps stopping after the first node.
TEST(KtSetTextFileTest, StrictReadRefusesTrailingText) {
  struct Row {
    const char *name;
    const char *text;
    bool ok;
  };
  const Row rows[] = {
      {"alone", "(a :x (1))", true},
      {"blanks and comments after", "(a :x (1))\n  \r\n# note\n\t# more", true},
      {"a second list", "(a :x (1))\n(b :y (2))\n", false},
      {"a stray attribute", "(a :x (1)) :x (", false},
      {"a bare word", "(a :x (1)) junk", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    FILE *file = FileWith(row.text);
    ASSERT_NE(file, nullptr);
    KtSet *strict = ktset_read_file_strict(file);
    if (row.ok) {
      ASSERT_NE(strict, nullptr) << ErrorsText();
      EXPECT_EQ(ktobj_get(strict, "x"), std::string("1"));
      EXPECT_EQ(ktset_last_error_kind(), 0);
    } else {
      EXPECT_EQ(strict, nullptr);
      EXPECT_EQ(ktset_last_error_kind(), KTSET_ERR_SYNTAX);
      EXPECT_NE(ErrorsText().find("Text after the end of the set"), std::string::npos)
          << ErrorsText();
    }
    ktobj_free(strict);
    rewind(file);
    KtSet *plain = ktset_read_file(file);
    ASSERT_NE(plain, nullptr) << ErrorsText();
    EXPECT_STREQ(ktobj_name(plain), "a");
    ktobj_free(plain);
    fclose(file);
  }
}

// Generated trees come back node for node, and writing them again gives the
// same bytes, from a string and from a file.
TEST(KtSetTextRoundTripTest, GeneratedTrees) {
  ktset_test::TreeOptions opt;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    KtSet *tree = ktset_test::random_tree(seed, opt);
    std::string text = text_of(tree);
    KtSet *back = ktset_read_string(text.c_str());
    ASSERT_NE(back, nullptr) << ErrorsText() << text;
    std::string why;
    EXPECT_TRUE(ktset_test::TreeMatcher().match(tree, back, &why)) << why << "\n" << text;
    EXPECT_EQ(text_of(back), text);

    FILE *file = FileWith(text);
    KtSet *from_file = ktset_read_file(file);
    ASSERT_NE(from_file, nullptr);
    EXPECT_EQ(text_of(from_file), text);
    fclose(file);
    ktobj_free(from_file);
    ktobj_free(back);
    ktobj_free(tree);
  }
}

}  // namespace
