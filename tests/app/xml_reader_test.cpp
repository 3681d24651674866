/*
 * Feeds small XML texts to a parser and checks three things together: the result code, the text
 * captured from standard error, and the element tree left behind. Tables of cases drive the checks
 * on values, attributes, errors, declarations and paths, while single tests cover tree links,
 * repeated parsing, files and damaged input. Most cases go through one helper that parses a
 * temporary copy, after which the test reads the tree from the document object it passed in. Many
 * expectations fix lenient or unusual behaviour, such as a comment ending at its first >, so a
 * change to the parser that looks harmless can fail here.
 */
#include "app/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/encoding.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

struct Outcome {
    int result;
    std::string output;  // what the parse wrote to standard output
};

// Parses from an exactly sized heap copy, so that a read past the terminator
// shows up under AddressSanitizer.
Outcome parseText(XmlDocument& doc, const std::string& text) {
    // The copy is freed when this function returns, yet callers go on reading names, values and
    // attributes from doc. The tree must therefore not point into the text it was parsed from.
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.data(), text.size());
    buffer[text.size()] = '\0';
    // GoogleTest allows one capture of standard error at a time, so a test must not have its own
    // capture running when it calls this helper. The tests that call loadFile or pass a null
    // pointer start and end a capture themselves.
    testing::internal::CaptureStderr();
    int result = doc.parse(buffer.get());
    return {result, testing::internal::GetCapturedStderr()};
}

// Gives the direct children in document order, so one comparison checks their number, names and
// order.
std::vector<std::string> childNames(const XmlElement& element) {
    std::vector<std::string> names;
    for (const auto& child : element.children())
        names.push_back(child->name());
    return names;
}

// A host list as Windows peers store it: written through a text-mode stream,
// so every line ends in CR CR LF; the values are GBK bytes.
const std::string kHostList =
    "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\r\n"
    "<hostlist MacName=\"\xD5\xC5\xC8\xFD\" WorkGroup=\"\xCE\xB4\xB7\xD6\xD7\xE9\" Guid=\"M_1\">\r\r\n"
    "<item>\r\r\n\t<dwHostId>1</dwHostId>\r\r\n\t<cHostName>pc-one</cHostName>\r\r\n"
    "\t<cHostIp>127.0.0.1</cHostIp>\r\r\n\t<cGuid>M_1</cGuid>\r\r\n\t<eGuid></eGuid>\r\r\n</item>\r\r\n"
    "<item>\r\r\n\t<dwHostId>2</dwHostId>\r\r\n\t<cHostName>a&amp;b</cHostName>\r\r\n"
    "\t<cHostIp>10.0.0.2</cHostIp>\r\r\n\t<cGuid>M_2</cGuid>\r\r\n</item>\r\r\n"
    "</hostlist>";

// --- values -----------------------------------------------------------------

struct ValueCase {
    const char* what;
    std::string doc;
    // The text since the last child, comment or CDATA section, not all the text joined: one<c/>two
    // expects "two", and one<c></c> expects an empty value.
    std::string value;
    // 1 when the final value came from a CDATA section, even an empty one. Plain text that follows
    // replaces the value and sets this back to 0, as in the "tail" row.
    int cdata;
    std::vector<std::string> children;
};

// GoogleTest finds this overload through the namespace of the argument, so it has to stay beside
// the struct. Without it a failure would print the raw bytes of the case.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class ElementValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ElementValue, RootGetsTheTextBeforeItsClosingTag) {
    const ValueCase& c = GetParam();
    XmlDocument doc;
    Outcome o = parseText(doc, c.doc);
    // Stops here on a failed parse, with the parser's own message shown, because the comparisons
    // below only mean something for a complete tree.
    ASSERT_EQ(o.result, 0) << o.output;
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(doc.root().name(), "r");
    EXPECT_EQ(doc.root().value(), c.value);
    EXPECT_EQ(doc.root().cdata(), c.cdata);
    EXPECT_EQ(childNames(doc.root()), c.children);
}

// Test names come from the row's position, since GoogleTest accepts only letters, digits and
// underscores there; inserting a row renames those after it. In the row "comment ends at its first
// >", the comment closes after "a >", the rest is text, and its leading blank is skipped, which
// leaves "b -->".
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementValue,
    testing::Values(
        ValueCase{"empty root", "<r></r>", "", 0, {}},
        ValueCase{"plain text", "<r>hello</r>", "hello", 0, {}},
        ValueCase{"leading blanks skipped, trailing kept", "<r> \t\r\nhi  \r\n</r>", "hi  \r\n", 0, {}},
        ValueCase{"text, empty child, text: second text wins", "<r>one<c/>two</r>", "two", 0, {"c"}},
        ValueCase{"text before a child only is dropped", "<r>one<c></c></r>", "", 0, {"c"}},
        ValueCase{"CDATA keeps a less-than sign", "<r><![CDATA[a<b>c]]></r>", "a<b>c", 1, {}},
        ValueCase{"empty CDATA", "<r><![CDATA[]]></r>", "", 1, {}},
        ValueCase{"text after CDATA replaces it", "<r><![CDATA[x]]>tail</r>", "tail", 0, {}},
        ValueCase{"comment ends at its first >", "<r><!-- a > b --></r>", "b -->", 0, {}},
        ValueCase{"text before a comment is dropped", "<r>a<!-- c -->b</r>", "b", 0, {}},
        ValueCase{"doctype ignored", "<r><!DOCTYPE r></r>", "", 0, {}},
        ValueCase{"no entity decoding", "<r>a&amp;&lt;b</r>", "a&amp;&lt;b", 0, {}},
        ValueCase{"GBK bytes as they stand", "<r>\xCE\xB4\xB7\xD6\xD7\xE9</r>", "\xCE\xB4\xB7\xD6\xD7\xE9", 0, {}},
        ValueCase{"self-closing children with and without blank",
                  "<r><a/><b x=\"1\" /><c></c></r>",
                  "",
                  0,
                  {"a", "b", "c"}},
        ValueCase{"closing tag with trailing blanks", "<r>v</r \r\n>", "v", 0, {}},
        ValueCase{"content after the root is ignored", "<r>v</r><x>junk", "v", 0, {}},
        ValueCase{"blanks around the root tag", " \r\n<r>v</r>\r\n", "v", 0, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- attributes -------------------------------------------------------------

struct AttributeCase {
    const char* what;
    std::string attributes;  // written into the root tag after its name
    int result;
    // Checked for failing rows too: attributes read before the fault are kept, so a="1" followed
    // by a bare word expects -1 and still holds a.
    XmlElement::Attributes expected;
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.what; }

class TagAttributes : public testing::TestWithParam<AttributeCase> {};

TEST_P(TagAttributes, AreReadFromTheRootTag) {
    const AttributeCase& c = GetParam();
    XmlDocument doc;
    Outcome o = parseText(doc, "<r " + c.attributes + "></r>");
    // These are EXPECT rather than ASSERT because a row that should fail must still have its root
    // name and attributes compared.
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.output, "") << "a tag of the root fails silently";
    EXPECT_EQ(doc.root().name(), "r");
    EXPECT_EQ(doc.root().attributes(), c.expected) << c.what;
}

// A double quote is preferred as the opening quote even when an apostrophe comes sooner. In a='1'
// b="2" the value of a therefore starts at the quote after b=, so a becomes 2 and b disappears.
// With apostrophes alone both pairs read normally, and a value opened by a double quote ends at
// whichever kind of quote comes next.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagAttributes,
    testing::Values(
        AttributeCase{"two in double quotes", "a=\"1\" b=\"2\"", 0, {{"a", "1"}, {"b", "2"}}},
        AttributeCase{"apostrophes then double quotes: first takes second's value",
                      "a='1' b=\"2\"",
                      0,
                      {{"a", "2"}}},
        AttributeCase{"apostrophes only", "a='1' b='2'", 0, {{"a", "1"}, {"b", "2"}}},
        AttributeCase{"a double quote can be closed by an apostrophe", "a=\"x' b='y'", 0, {{"a", "x"}, {"b", "y"}}},
        AttributeCase{"repeated name keeps its first value", "a=\"1\" a=\"2\"", 0, {{"a", "1"}}},
        AttributeCase{"blanks around names and values stripped", " a \t= \" x y \"  ", 0, {{"a", "x y"}}},
        AttributeCase{"equals sign inside a value", "a=\"x=y\" b=\"z\"", 0, {{"a", "x=y"}, {"b", "z"}}},
        AttributeCase{"empty value", "a=\"\"", 0, {{"a", ""}}},
        AttributeCase{"GBK value", "n=\"\xD5\xC5\xC8\xFD\"", 0, {{"n", "\xD5\xC5\xC8\xFD"}}},
        AttributeCase{"word after the last attribute", "a=\"1\" selected", -1, {{"a", "1"}}},
        AttributeCase{"word without any attribute", "selected", -1, {}},
        AttributeCase{"value without quotes", "a=1", -1, {}},
        AttributeCase{"value without closing quote", "a=\"1", -1, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A missing attribute reads as empty text, the same as one written a="". Code that must tell them
// apart has to look in attributes(), where the empty one has an entry.
TEST(TagAttributes, AbsentAttributeIsEmpty) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r a=\"1\"></r>").result, 0);
    EXPECT_EQ(doc.root().attribute("a"), "1");
    EXPECT_EQ(doc.root().attribute("b"), "");
    EXPECT_EQ(doc.root().attribute("A"), "") << "names compare case-sensitively";
}

// The value 1 has no quotes, so the child's tag fails as silently as a root tag does. The child is
// already linked to the root by then, which is why its name can still be found.
TEST(TagAttributes, ChildTagFailureFailsTheDocument) {
    XmlDocument doc;
    Outcome o = parseText(doc, "<r><c a=1/></r>");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.output, "");
    ASSERT_EQ(childNames(doc.root()), std::vector<std::string>{"c"}) << "the tree up to the failure stays";
}

// --- errors -----------------------------------------------------------------

struct ErrorCase {
    const char* what;
    std::string doc;
    // Compared byte for byte, including spelling, letter case and the final newline. Some messages
    // differ only in the case of one word, such as "Without" and "without", and that tells two
    // different ends of the text apart.
    std::string output;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class DocumentError : public testing::TestWithParam<ErrorCase> {};

TEST_P(DocumentError, FailsWithOneLineOnStandardOutput) {
    const ErrorCase& c = GetParam();
    XmlDocument doc;
    Outcome o = parseText(doc, c.doc);
    EXPECT_EQ(o.result, -1) << c.what;
    EXPECT_EQ(o.output, c.output) << c.what;
}

// The root's closing name is looked for before the content is read, and "/r" anywhere after the
// root tag's name is enough. Rows with x="/r" use this to get past "Root tag nomatch" and reach
// the later errors, although the root is never closed. In the row with two ?> marks, skipping to
// the last one leaves only b</r>, so the real opening tag is gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentError,
    testing::Values(
        ErrorCase{"no tag at all", "just text", "ERROR: It is not XML Document.\n"},
        ErrorCase{"empty text", "", "ERROR: It is not XML Document.\n"},
        ErrorCase{"only a declaration", "<?xml version=\"1.0\"?>", "ERROR: It is not XML Document.\n"},
        ErrorCase{"empty root tag", "<></>", "ERROR: There is no tag name int the XML root.\n"},
        ErrorCase{"root tag never closed", "<r", "ERROR: There is no tag name int the XML root.\n"},
        ErrorCase{"root closed by another name", "<r></s>", "ERROR: Root tag nomatch.\n"},
        ErrorCase{"self-closing root", "<r/>", "ERROR: Root tag nomatch.\n"},
        ErrorCase{"text after the declarations skips up to the last ?>",
                  "<?xml?><r>a?>b</r>", "ERROR: Root tag nomatch.\n"},
        ErrorCase{"no tag after the text", "<r>text/r", "Error: Without a finish tag for <r>.\n"},
        ErrorCase{"only blanks left in a child", "<r x=\"/r\"><c>  \r\n", "Error: Without a finish tag for <c>.\n"},
        ErrorCase{"empty token", "<r><></r>", "Error: Without a finish tag for <r>.\n"},
        ErrorCase{"unterminated CDATA", "<r><![CDATA[x</r>", "Error: Without a finish tag for <r>.\n"},
        ErrorCase{"mismatched closing tag names the open element", "<r><c></d></r>",
                  "ERROR: Can't find a end tag for <c>.\n"},
        ErrorCase{"closing tag case differs", "<r></R></r>", "ERROR: Can't find a end tag for <r>.\n"},
        ErrorCase{"text ends right after the root tag", "<r x=\"/r\">",
                  "Error: without a finish tag for <r>.\n"},
        ErrorCase{"text ends inside a child", "<r x=\"/r\"><c><d/>", "Error: without a finish tag for <c>.\n"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Runs its own capture because parseText takes a std::string and cannot pass a null pointer. Empty
// text, by contrast, fails with a message.
TEST(DocumentError, NullTextFailsSilently) {
    XmlDocument doc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(doc.parse(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The attribute x="/r" gets the text past the check for the root's closing name, so parsing runs
// until the text ends inside b. By then a is complete and b already holds c.
TEST(DocumentError, TreeUpToTheFailureStays) {
    XmlDocument doc;
    EXPECT_EQ(parseText(doc, "<r x=\"/r\"><a>1</a><b><c>2</c>").result, -1);
    ASSERT_EQ(childNames(doc.root()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(doc.root().children()[0]->value(), "1");
    EXPECT_EQ(childNames(*doc.root().children()[1]), std::vector<std::string>{"c"});
}

// --- declaration ------------------------------------------------------------

struct DeclarationCase {
    std::string doc;
    std::string version;
    std::string encoding;
};

void PrintTo(const DeclarationCase& c, std::ostream* os) { *os << testing::PrintToString(c.doc); }

class Declaration : public testing::TestWithParam<DeclarationCase> {};

TEST_P(Declaration, GivesVersionAndEncoding) {
    const DeclarationCase& c = GetParam();
    XmlDocument doc;
    Outcome o = parseText(doc, c.doc);
    EXPECT_EQ(o.result, 0) << o.output;
    EXPECT_EQ(doc.root().name(), "r");
    EXPECT_EQ(doc.version(), c.version);
    EXPECT_EQ(doc.encoding(), c.encoding);
}

// A fresh document reports 1.0 and GB2312 until a declaration supplies something else; an unquoted
// version leaves both as they were. The last row shows that further <? ?> blocks before the root
// are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Declaration,
    testing::Values(
        DeclarationCase{"<r></r>", "1.0", "GB2312"},
        DeclarationCase{"<?xml version=\"1.1\" encoding=\"gbk\"?><r></r>", "1.1", "gbk"},
        DeclarationCase{"<?xml version='1.1' encoding='UTF-8'?><r></r>", "1.1", "UTF-8"},
        DeclarationCase{"<?xml version=\"1.0\"?><r></r>", "1.0", "GB2312"},
        // Without a version keyword the encoding is not read either.
        DeclarationCase{"<?xml encoding=\"gbk\"?><r></r>", "1.0", "GB2312"},
        // A value has at least one byte: an empty one runs to the next quote.
        DeclarationCase{"<?xml version=\"\" encoding=\"gbk\"?><r></r>", "\" encoding=", "gbk"},
        DeclarationCase{"<?xml version=1?><r></r>", "1.0", "GB2312"},
        DeclarationCase{" \r\n<?xml version=\"1.0\"?>\r\n<?pi data?>\r\n<r></r>", "1.0", "GB2312"}));

// Unlike the tree, version and encoding are not reset by a new parse. A document object used again
// for a text without a declaration still reports the values of the earlier one.
TEST(Declaration, KeepsFormerValuesWithoutVersionKeyword) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<?xml version=\"2.0\" encoding=\"big5\"?><r></r>").result, 0);
    ASSERT_EQ(parseText(doc, "<r></r>").result, 0);
    EXPECT_EQ(doc.version(), "2.0");
    EXPECT_EQ(doc.encoding(), "big5");
}

// --- tree -------------------------------------------------------------------

TEST(ElementTree, LinksParentsSiblingsAndDepth) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r><a><x/></a><b/><c/></r>").result, 0);
    const XmlElement& r = doc.root();
    ASSERT_EQ(childNames(r), (std::vector<std::string>{"a", "b", "c"}));
    // These pointers are borrowed from the tree and hold only until doc is parsed again or
    // destroyed.
    const XmlElement* a = r.children()[0].get();
    const XmlElement* b = r.children()[1].get();
    const XmlElement* c = r.children()[2].get();
    EXPECT_EQ(r.depth(), 0);
    EXPECT_EQ(r.parent(), nullptr);
    EXPECT_EQ(b->depth(), 1);
    EXPECT_EQ(a->children()[0]->depth(), 2);
    EXPECT_EQ(a->children()[0]->parent(), a);
    EXPECT_EQ(b->parent(), &r);
    EXPECT_EQ(a->previousSibling(), nullptr);
    EXPECT_EQ(a->nextSibling(), b);
    EXPECT_EQ(b->previousSibling(), a);
    EXPECT_EQ(b->nextSibling(), c);
    EXPECT_EQ(c->nextSibling(), nullptr);
}

// Without a name, findChild gives the first child or null. With a name it looks at direct children
// only, unless the second argument is true. The deep search then finishes the subtree of a before
// it looks at the next sibling, so it meets "deep" before "direct".
TEST(ElementTree, FindChildSearchesSubtreesBeforeNextSibling) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r><a><x id=\"deep\"/></a><x id=\"direct\"/><x id=\"later\"/></r>").result, 0);
    const XmlElement& r = doc.root();
    ASSERT_NE(r.findChild(), nullptr);
    EXPECT_EQ(r.findChild()->name(), "a");
    ASSERT_NE(r.findChild("x"), nullptr);
    EXPECT_EQ(r.findChild("x")->attribute("id"), "direct");
    ASSERT_NE(r.findChild("x", true), nullptr);
    EXPECT_EQ(r.findChild("x", true)->attribute("id"), "deep");
    EXPECT_EQ(r.findChild("r", true), nullptr) << "the element itself is not its child";
    EXPECT_EQ(r.findChild("X"), nullptr);
    EXPECT_EQ(r.children()[1]->findChild(), nullptr);
}

// The x inside y must not be listed, because this call does not go below the direct children.
TEST(ElementTree, ChildrenNamedListsDirectChildrenInOrder) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r><x n=\"1\"/><y><x n=\"inner\"/></y><x n=\"2\"/></r>").result, 0);
    std::vector<std::string> found;
    for (const XmlElement* e : doc.root().childrenNamed("x"))
        found.push_back(e->attribute("n"));
    EXPECT_EQ(found, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(doc.root().childrenNamed("z").empty());
}

TEST(ElementTree, WalkIsPreOrderAndStopsAtFirstNonZero) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r><a><b/><c/></a><d/></r>").result, 0);
    std::string order;
    EXPECT_EQ(doc.root().walk([&](const XmlElement& e) { order += e.name(); return 0; }), 0);
    EXPECT_EQ(order, "rabcd");
    order.clear();
    // A non-zero return from the visitor ends the walk and becomes the walk's own result. Here c
    // returns 7, so d is never visited.
    EXPECT_EQ(doc.root().walk([&](const XmlElement& e) {
        order += e.name();
        return e.name() == "c" ? 7 : 0;
    }),
              7);
    EXPECT_EQ(order, "rabc");
}

// The first text fills the attributes, the value, the CDATA flag and the children of the root, so
// that anything left over by the second parse would show.
TEST(ElementTree, ParsingAgainReplacesTheTree) {
    XmlDocument doc;
    ASSERT_EQ(parseText(doc, "<r a=\"1\"><![CDATA[v]]><x/></r>").result, 0);
    ASSERT_EQ(parseText(doc, "<s b=\"2\"></s>").result, 0);
    EXPECT_EQ(doc.root().name(), "s");
    EXPECT_EQ(doc.root().attributes(), (XmlElement::Attributes{{"b", "2"}}));
    EXPECT_EQ(doc.root().value(), "");
    EXPECT_EQ(doc.root().cdata(), 0);
    EXPECT_TRUE(doc.root().children().empty());
}

// --- paths ------------------------------------------------------------------

struct PathCase {
    const char* path;
    const char* name;  // nullptr: not found
    const char* value;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path; }

class PathLookup : public testing::TestWithParam<PathCase> {};

TEST_P(PathLookup, FromTheRoot) {
    const PathCase& c = GetParam();
    XmlPathReader reader;
    ASSERT_EQ(parseText(reader, kHostList).result, 0);
    const XmlElement* found = reader.findByPath(c.path);
    // lastFound follows failed lookups as well: after a path that matches nothing it is null, not
    // the earlier hit.
    EXPECT_EQ(reader.lastFound(), found);
    // Rows without a name have a null value too, so the test must return before either pointer is
    // compared with a string.
    if (!c.name) {
        EXPECT_EQ(found, nullptr) << c.path;
        return;
    }
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->name(), c.name);
    EXPECT_EQ(found->value(), c.value);
}

// Each segment is matched against the element reached so far and then anything below it. So
// hostlist/hostlist stays on the root, and cGuid is found two levels down without naming item.
// Repeated and trailing slashes are ignored, and a path with no segment finds nothing.
// /item/hostlist fails because hostlist is neither the item nor below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathLookup,
    testing::Values(
        PathCase{"/hostlist", "hostlist", ""},
        PathCase{"\\hostlist", "hostlist", ""},
        PathCase{"hostlist", "hostlist", ""},
        PathCase{"hostlist/hostlist", "hostlist", ""},
        PathCase{"/hostlist/item", "item", ""},
        PathCase{"/hostlist/item/cHostName", "cHostName", "pc-one"},
        PathCase{"//hostlist//cHostIp/", "cHostIp", "127.0.0.1"},
        PathCase{"cGuid", "cGuid", "M_1"},
        PathCase{"/item/hostlist", nullptr, nullptr},
        PathCase{"/hostlist/nothing", nullptr, nullptr},
        PathCase{"/HostList", nullptr, nullptr},
        PathCase{"", nullptr, nullptr},
        PathCase{"/", nullptr, nullptr}));

TEST(PathLookup, RelativePathsStartAtTheCurrentElement) {
    XmlPathReader reader;
    ASSERT_EQ(parseText(reader, kHostList).result, 0);
    std::vector<const XmlElement*> items = reader.root().childrenNamed("item");
    ASSERT_EQ(items.size(), 2u);
    // Choosing the second item makes the starting point visible: the relative path gives a&amp;b,
    // while the path with a leading slash goes back to the root and gives pc-one from the first
    // item.
    reader.setCurrent(items[1]);
    const XmlElement* name = reader.findByPath("cHostName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->value(), "a&amp;b");
    ASSERT_NE(reader.findByPath("/hostlist/item/cHostName"), nullptr);
    EXPECT_EQ(reader.findByPath("/hostlist/item/cHostName")->value(), "pc-one");
    EXPECT_EQ(reader.findByPath("hostlist"), nullptr) << "the root is not below the current element";
    EXPECT_EQ(reader.lastFound(), nullptr);
}

TEST(PathLookup, ParsingAgainForgetsTheCurrentElement) {
    XmlPathReader reader;
    ASSERT_EQ(parseText(reader, kHostList).result, 0);
    reader.setCurrent(reader.findByPath("/hostlist/item"));
    // The old elements go away with the old tree, so a remembered pointer would dangle. This parse
    // is called through the XmlDocument reference that parseText takes, so the reset has to happen
    // on that route too.
    ASSERT_EQ(parseText(reader, "<other><x>1</x></other>").result, 0);
    EXPECT_EQ(reader.current(), nullptr);
    EXPECT_EQ(reader.lastFound(), nullptr);
    ASSERT_NE(reader.findByPath("x"), nullptr);
    EXPECT_EQ(reader.findByPath("x")->value(), "1");
}

// --- files ------------------------------------------------------------------

TEST(LoadFile, ReadsTheFileBytesUnchanged) {
    test::TempDir dir;
    auto path = dir.write("HostList.xml", kHostList);
    XmlPathReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.loadFile(path), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // loadFile makes the root the current element, whereas a plain parse leaves it null.
    EXPECT_EQ(reader.current(), &reader.root());
    EXPECT_EQ(reader.encoding(), "gbk");
    const XmlElement* list = reader.findByPath("/hostlist");
    ASSERT_NE(list, nullptr);
    // The declared encoding is only reported, not applied: the attribute still holds the file's
    // bytes, and the caller converts them.
    EXPECT_EQ(fromGb18030(list->attribute("MacName")), "张三");
    EXPECT_EQ(list->attribute("WorkGroup"), toGb18030("未分组"));
    EXPECT_EQ(list->childrenNamed("item").size(), 2u);
}

// An empty file gives -1 without a message, although parsing empty text directly prints one.
TEST(LoadFile, MissingOrEmptyFileFailsSilently) {
    test::TempDir dir;
    auto empty = dir.write("empty.xml", "");
    XmlPathReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.loadFile(dir.path() / "absent.xml"), -1);
    EXPECT_EQ(reader.loadFile(empty), -1);
    EXPECT_EQ(reader.loadFile(dir.path()), -1) << "a folder";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LoadFile, TextEndsAtTheFirstNulByte) {
    test::TempDir dir;
    // The explicit length 9 keeps the NUL and the closing tag in the file; a plain literal would
    // stop after four bytes. The parser then sees only <r>x and finds no closing name for the
    // root.
    auto path = dir.write("nul.xml", std::string("<r>x\0</r>", 9));
    XmlPathReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.loadFile(path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Root tag nomatch.\n");
    EXPECT_EQ(reader.current(), &reader.root()) << "set even when the parse fails";
}

// --- malformed input --------------------------------------------------------

const std::string kSmallDocument =
    "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n"
    "<r a='1' b=\"2\"><!-- c > d --><x k=\"v\"/>t<y><![CDATA[<z>]]></y>\xD5\xC5</r>";

// At most one line: one of the error texts or none.
void expectSoundFailure(const Outcome& o, const std::string& doc) {
    EXPECT_LE(std::count(o.output.begin(), o.output.end(), '\n'), 1) << doc;
}

TEST(MalformedInput, EveryTruncationFailsCleanly) {
    {
        // Shows first that the uncut text parses, so the failures below come from the cut alone.
        // The value is just the last two bytes, because the t before y is dropped.
        XmlDocument whole;
        Outcome o = parseText(whole, kSmallDocument);
        ASSERT_EQ(o.result, 0) << o.output;
        ASSERT_EQ(whole.root().value(), "\xD5\xC5");
    }
    // The document ends with the root's closing '>', so every shorter prefix
    // leaves the root open.
    for (std::size_t cut = 0; cut < kSmallDocument.size(); ++cut) {
        std::string prefix = kSmallDocument.substr(0, cut);
        XmlDocument doc;
        Outcome o = parseText(doc, prefix);
        EXPECT_EQ(o.result, -1) << "cut at " << cut;
        expectSoundFailure(o, prefix);
    }
}

TEST(MalformedInput, SingleByteDamageNeverBreaksTheReader) {
    // The characters that steer the parser, plus a blank and an ordinary letter.
    const char replacements[] = {'<', '>', '"', '\'', '/', '=', '!', '[', ']', '?', ' ', 'q'};
    for (std::size_t at = 0; at < kSmallDocument.size(); ++at) {
        for (char r : replacements) {
            std::string damaged = kSmallDocument;
            damaged[at] = r;
            XmlPathReader reader;
            Outcome o = parseText(reader, damaged);
            // Some damage still leaves a readable document, so either result is accepted. A
            // success must print nothing, and a failure at most one line.
            EXPECT_TRUE(o.result == 0 || o.result == -1) << damaged;
            if (o.result == 0)
                EXPECT_EQ(o.output, "") << damaged;
            else
                expectSoundFailure(o, damaged);
            reader.findByPath("r/y");  // the tree is usable whatever was built
        }
    }
}

// At this depth, code that calls itself once per level would be likely to exhaust the stack. The
// test covers parsing, the deep search, the walk and the path lookup, and also the release of the
// tree when the block ends.
TEST(MalformedInput, DeepNestingNeedsNoDeepStack) {
    constexpr int kDepth = 200000;
    std::string open, close;
    for (int i = 0; i < kDepth; ++i) {
        open += "<e>";
        close += "</e>";
    }
    {
        XmlPathReader reader;
        ASSERT_EQ(parseText(reader, open + "v" + close).result, 0);
        const XmlElement* deepest = reader.root().findChild("e", true);
        int depth = 0;
        reader.root().walk([&](const XmlElement& e) {
            // The elements form a single chain, so the last one visited is the deepest. The root
            // has depth 0, which makes that 199999.
            depth = e.depth();
            return 0;
        });
        EXPECT_EQ(depth, kDepth - 1);
        ASSERT_NE(deepest, nullptr);
        // All elements share one name, so the search stops at its first match, the root's direct
        // child.
        EXPECT_EQ(deepest->depth(), 1);
        // Every segment matches its own starting element first.
        EXPECT_EQ(reader.findByPath("e/e/e"), &reader.root());
    }
    XmlDocument unclosed;
    // The "/e" without its < satisfies the early check for the root's closing name but is no tag,
    // so parsing fails only after 200000 elements have been opened.
    Outcome o = parseText(unclosed, open + "/e");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.output, "Error: Without a finish tag for <e>.\n");
}

}  // namespace
}  // namespace velumo
