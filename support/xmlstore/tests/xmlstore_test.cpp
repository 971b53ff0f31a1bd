// The XML store: document lifecycle, navigation, values, node lifetime,
// schemas and safe parsing, on the real libxml2 underneath.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "log/LogInterface.h"
#include "xmlstore/MSXML6StoreBSTR.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

using fvlogtest::RecordingSink;

// Each helper turns a failed read into a bracketed placeholder, so a failed call shows up as a
// readable mismatch in EXPECT_EQ instead of an empty string.
class XmlStoreTest : public fvtest::RootTest {
 protected:
  // A store holding `xml`.
  static void Parse(MSXML6StoreSTL& store, const wchar_t* xml) { ASSERT_TRUE(store.ParseXML(xml)) << xml; }

  static std::wstring Xml(MSXML6StoreSTL& store) {
    std::wstring xml;
    return store.GetXML(xml) ? xml : L"<no document element>";
  }

  static bool HasXml(MSXML6StoreSTL& store) {
    std::wstring xml;
    return store.GetXML(xml);
  }

  static std::wstring Name(MSXML6StoreSTL& store) {
    std::wstring name;
    return store.GetNodeName(name) ? name : L"<no name>";
  }

  static std::wstring Text(MSXML6StoreSTL& store) {
    std::wstring text;
    return store.GetString(text) ? text : L"<no text>";
  }

  // Error lines of the store's feature go to a recording sink.
  std::shared_ptr<RecordingSink> RecordErrors() {
    // Only error lines of the "MSXML6StoreSTL" feature are switched on; the sink is installed
    // globally, so TearDown takes it back and a later test never writes into this test's sink.
    auto sink = std::make_shared<RecordingSink>();
    WriteFlag(sink->GetFeatureFlagPtr(L"MSXML6StoreSTL"), LOG_ERROR);
    g_LogObject.Set(sink);
    return sink;
  }

  void TearDown() override { g_LogObject.Take(); }

  // Files go under the test's temporary root; WideFilePath turns each byte into one wide
  // character, which keeps ASCII paths intact.
  std::string FilePath(const char* name) const { return m_root.Path() + "/" + name; }
  std::wstring WideFilePath(const char* name) const {
    std::string path = FilePath(name);
    return std::wstring(path.begin(), path.end());
  }
};

// ---- document lifecycle ----------------------------------------------------------

TEST_F(XmlStoreTest, NewStoreHasNothingToOffer) {
  // Every call on a store that never got a document either fails or returns the default it was
  // given, and the output string stays as it was.
  MSXML6StoreSTL store;
  std::wstring out = L"untouched";
  EXPECT_FALSE(store.GetXML(out));
  EXPECT_FALSE(store.GetContextXML(out));
  EXPECT_FALSE(store.SetContext(L"/"));
  EXPECT_FALSE(store.SeekRootNode());
  EXPECT_FALSE(store.SeekFirstChild());
  EXPECT_FALSE(store.SeekNext());
  EXPECT_FALSE(store.GetNodeName(out));
  EXPECT_EQ(store.GetNodeNameLength(), 0u);
  EXPECT_FALSE(store.CreateNode(L"a"));
  EXPECT_FALSE(store.DeleteNode());
  EXPECT_EQ(store.SaveContext(), nullptr);
  EXPECT_FALSE(store.SetString(L"x"));
  EXPECT_FALSE(store.SetString(L"a", L"x"));
  EXPECT_EQ(store.GetInt(L"a", 7), 7);
  EXPECT_EQ(store.GetInt(9), 9);
  EXPECT_FALSE(store.SaveXMLFile(WideFilePath("out.xml").c_str()));
  EXPECT_FALSE(store.AddSchema(L"", L"<x/>"));
  EXPECT_FALSE(store.Validate());
  EXPECT_EQ(out, L"untouched");
}

TEST_F(XmlStoreTest, RefusedTextsLeaveAnEmptyDocumentAndLogTheFirstError) {
  struct Case {
    const wchar_t* name;
    const wchar_t* xml;
    int line;
  };
  const Case cases[] = {
      {L"empty", L"", 1},
      {L"not closed", L"<a>\n<b>\n</a>", 3},
      {L"two document elements", L"<a/><b/>", 1},
      {L"undeclared prefix", L"<p:a/>", 1},
      {L"undefined entity", L"<a>&x;</a>", 1},
      {L"document type", L"<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", 2},
      {L"entity bomb",
       L"<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       L"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
       L"<l>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</l>",
       1},
      {L"external entity", L"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = RecordErrors();
    MSXML6StoreSTL store;
    EXPECT_FALSE(store.ParseXML(c.xml));
    std::wstring xml;
    EXPECT_FALSE(store.GetXML(xml));
    EXPECT_FALSE(store.SetContext(L"/"));
    // A refused text still leaves an empty document behind, so a new document element can be
    // created at once.
    EXPECT_TRUE(store.CreateNode(L"fresh"));  // the empty document is usable
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(sink->Lines()[0].level, static_cast<DWORD>(LOG_ERROR));
    EXPECT_EQ(sink->Lines()[0].feature, L"MSXML6StoreSTL");
    // One log line per refused parse, in the form "Parse error in line N: reason" ending with a
    // newline.
    std::wstring prefix = L"Parse error in line " + std::to_wstring(c.line) + L": ";
    EXPECT_EQ(sink->Lines()[0].message.compare(0, prefix.size(), prefix), 0) << sink->Lines()[0].message;
    EXPECT_EQ(sink->Lines()[0].message.back(), L'\n');
  }
}

TEST_F(XmlStoreTest, ParsedDocumentKeepsCommentsAndDeclarationButNotBlankText) {
  MSXML6StoreSTL store;
  // Text that is only white space between elements is dropped, including the padding inside e,
  // while the spaces around d survive under xml:space="preserve" and the " x " in b is not blank.
  // GetXML returns the document element alone; the declaration and the leading comment remain as
  // children of the document node.
  Parse(store,
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- head -->\r\n<a>\r\n  <b> x </b>\r\n  <!-- note -->\r\n"
        L"  <c xml:space=\"preserve\"> <d/> </c>\r\n  <e>   </e>\r\n</a>");
  EXPECT_EQ(Xml(store), L"<a><b> x </b><!-- note --><c xml:space=\"preserve\"> <d/> </c><e/></a>");

  // The declaration is the document's first child, then the comment.
  ASSERT_TRUE(store.SeekRootNode());
  EXPECT_EQ(Name(store), L"xml");
  EXPECT_EQ(Text(store), L"version=\"1.0\" encoding=\"UTF-16\"");
  ASSERT_TRUE(store.SeekNextSibling());
  EXPECT_EQ(Name(store), L"#comment");
  EXPECT_EQ(Text(store), L" head ");
  ASSERT_TRUE(store.SeekNextSibling());
  EXPECT_EQ(Name(store), L"a");
  EXPECT_FALSE(store.SeekNextSibling());
}

TEST_F(XmlStoreTest, TextRoundTripsThroughMarkup) {
  // The text mixes markup characters, a character outside the BMP, CR LF and a tab, and must come
  // back unchanged from both an attribute and element text after a write and a parse.
  const std::wstring text = L"a & b < c > d \"q\" 'a' \U0001F600 \u00e9\r\nnext\ttab";
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.Initialize());
  ASSERT_TRUE(store.CreateNode(L"r"));
  ASSERT_TRUE(store.SetAttribute(L"v", text.c_str()));
  ASSERT_TRUE(store.SetString(L"t", text.c_str()));
  std::wstring xml = Xml(store);
  EXPECT_NE(xml.find(L"\U0001F600"), std::wstring::npos) << "characters are written as themselves";

  MSXML6StoreSTL again;
  Parse(again, xml.c_str());
  ASSERT_TRUE(again.SetContext(L"/r"));
  std::wstring value;
  ASSERT_TRUE(again.GetAttribute(L"v", value));
  EXPECT_EQ(value, text);
  ASSERT_TRUE(again.GetString(L"t", value));
  EXPECT_EQ(value, text);
  // Lengths are counted in UTF-16 units without a terminator, so the expected value is the wide
  // string's size plus the emoji's second unit.
  EXPECT_EQ(again.GetStringLength(L"t"), text.size() + 1) << "the emoji counts two UTF-16 units";
  EXPECT_EQ(again.GetAttributeLength(L"v"), text.size() + 1);
}

TEST_F(XmlStoreTest, FilesLoadAndSave) {
  auto sink = RecordErrors();
  MSXML6StoreSTL store;
  Parse(store, L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a x=\"1\"><b>\u00e9\U0001F600</b></a>");
  // Saving writes UTF-8 and rewrites the declaration to say so, as the reloaded "xml" instruction
  // shows.
  ASSERT_TRUE(store.SaveXMLFile(WideFilePath("saved.xml").c_str()));

  MSXML6StoreSTL loaded;
  ASSERT_TRUE(loaded.LoadXMLFile(WideFilePath("saved.xml").c_str()));
  EXPECT_EQ(Xml(loaded), L"<a x=\"1\"><b>\u00e9\U0001F600</b></a>");
  ASSERT_TRUE(loaded.SeekRootNode());
  EXPECT_EQ(Text(loaded), L"version=\"1.0\" encoding=\"UTF-8\"") << "saved as UTF-8";

  // A UTF-16 file with its byte-order mark.
  {
    std::ofstream out(FilePath("utf16.xml"), std::ios::binary);
    const char16_t text[] = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9</a>";
    // sizeof text - 2 leaves out the terminating char16_t, so the file holds only the byte-order
    // mark and the document.
    out.write(reinterpret_cast<const char*>(text), sizeof text - 2);
  }
  ASSERT_TRUE(loaded.LoadXMLFile(WideFilePath("utf16.xml").c_str()));
  EXPECT_EQ(Xml(loaded), L"<a>\u00e9</a>");

  // Files are outside input too; a missing one fails without a word.
  {
    std::ofstream out(FilePath("dtd.xml"));
    out << "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>";
  }
  // A file with a document type declaration is refused as text is; neither this nor the missing
  // file may log a line, as the empty sink confirms.
  EXPECT_FALSE(loaded.LoadXMLFile(WideFilePath("dtd.xml").c_str()));
  EXPECT_FALSE(loaded.LoadXMLFile(WideFilePath("missing.xml").c_str()));
  EXPECT_FALSE(HasXml(loaded)) << "a failed load leaves an empty document";
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(XmlStoreTest, InitializeStartsAfresh) {
  MSXML6StoreSTL store;
  Parse(store, L"<a><b/></a>");
  ASSERT_TRUE(store.SetContext(L"b"));
  // The schema without a target namespace is kept under the empty uri, so the later Validate can
  // only fail because Initialize dropped it.
  ASSERT_TRUE(store.AddSchema(L"", L"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>"));
  ASSERT_TRUE(store.Initialize());
  EXPECT_FALSE(HasXml(store));
  EXPECT_FALSE(store.SeekNext());
  EXPECT_FALSE(store.Validate()) << "schemas are gone";
  EXPECT_TRUE(store.CreateNode(L"n"));
  EXPECT_EQ(Xml(store), L"<n/>");
}

// ---- navigation ------------------------------------------------------------------

TEST_F(XmlStoreTest, SelectionWalksMatchesInDocumentOrder) {
  MSXML6StoreSTL store;
  Parse(store, L"<A><B i=\"1\"/><X><B i=\"2\"/></X><B i=\"3\"/></A>");
  // Union and reverse axes still come out in document order.
  ASSERT_TRUE(store.SetContext(L"/A/B[2] | //X/B | /A/B[1]"));
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1);
  ASSERT_TRUE(store.SeekNext());
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 2);
  ASSERT_TRUE(store.SeekNext());
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 3);
  EXPECT_FALSE(store.SeekNext());
  // SeekNext at the end of the matches returns false and leaves the cursor on the last one.
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 3) << "the end does not move the cursor";

  // preceding is a reverse axis, yet the first match is still the earliest in the document.
  ASSERT_TRUE(store.SetContext(L"//B[@i='3']/preceding::B"));
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1);

  // A failed selection leaves the cursor and empties the match list.
  ASSERT_TRUE(store.SetContext(L"/A/B"));
  // A refused SetContext keeps the cursor but clears the match list, so SeekNext has nothing left
  // to read.
  EXPECT_FALSE(store.SetContext(L"C"));
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1);
  EXPECT_FALSE(store.SeekNext());
  EXPECT_FALSE(store.SetContext(L"count(B)")) << "not a node-set";
  EXPECT_FALSE(store.SetContext(L"p:B")) << "no prefixes are declared";
  EXPECT_FALSE(store.SetContext(L"B["));
}

TEST_F(XmlStoreTest, PathsAreReadFromTheContextOrTheDocumentElement) {
  struct Case {
    const wchar_t* setup;  // a first SetContext, or null for none
    const wchar_t* path;
    const wchar_t* name;   // where the cursor stands afterwards, null: refused
  };
  // Without a context, relative paths start at the document element: "B" finds its child, "A"
  // finds nothing and "." is A itself, while ".." from there is refused. After a first SetContext,
  // paths start at that node and "/" always reaches the document node.
  const Case cases[] = {
      {nullptr, L"B", L"B"},       {nullptr, L"A", nullptr},   {nullptr, L".", L"A"},
      {nullptr, L"/", L"#document"}, {nullptr, L"/A/B/C", L"C"}, {L"B", L"C", L"C"},
      {L"B", L"/A", L"A"},         {L"B/C", L"..", L"B"},      {L"B/C", L"../..", L"A"},
      {nullptr, L"..", nullptr},   {L"B", L"@id", L"id"},      {L"B/C", L"text()", L"#text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MSXML6StoreSTL store;
    Parse(store, L"<A><B id=\"7\"><C>t</C></B></A>");
    if (c.setup) {
      ASSERT_TRUE(store.SetContext(c.setup));
    }
    EXPECT_EQ(store.SetContext(c.path), c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(Name(store), c.name);
    }
  }
}

TEST_F(XmlStoreTest, ParentStepsEndAtTheDocumentNode) {
  MSXML6StoreSTL store;
  Parse(store, L"<A id=\"1\"/>");
  ASSERT_TRUE(store.SetContext(L"."));
  // From the document element ".." reaches the document node; a further ".." and SeekParent have
  // nowhere to go.
  ASSERT_TRUE(store.SetContext(L".."));
  EXPECT_EQ(Name(store), L"#document");
  EXPECT_FALSE(store.SetContext(L".."));
  EXPECT_FALSE(store.SeekParent());
  // Attributes have no parent in the DOM.
  ASSERT_TRUE(store.SetContext(L"/A/@id"));
  EXPECT_FALSE(store.SeekParent());
  EXPECT_FALSE(store.SeekNextSibling());
  EXPECT_EQ(Name(store), L"id");
}

TEST_F(XmlStoreTest, MovesWithoutContextStartAtTheRoot) {
  MSXML6StoreSTL store;
  Parse(store, L"<A><B/><C/></A>");
  // With no context the store seeks the root, the document node's first child, before taking that
  // node's first child.
  ASSERT_TRUE(store.SeekFirstChild()) << "SeekRootNode first, then its first child";
  EXPECT_EQ(Name(store), L"B");
  ASSERT_TRUE(store.SeekNextSibling());
  EXPECT_EQ(Name(store), L"C");
  EXPECT_FALSE(store.SeekFirstChild());

  // A comment before the document element is now the root, so the name the store reports is
  // "#comment".
  Parse(store, L"<!-- c --><A/>");
  EXPECT_EQ(Name(store), L"#comment") << "GetNodeName seeks the root";
  // The name length is that of "#comment", eight characters, with no terminator counted.
  EXPECT_EQ(store.GetNodeNameLength(), 8u);
  Parse(store, L"<A/>");
  EXPECT_FALSE(store.SeekFirstChild());
}

TEST_F(XmlStoreTest, CreateNodeBuildsDownwards) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.Initialize());
  // CreateNode appends a child under the cursor and moves into it, so each call builds one level
  // deeper.
  ASSERT_TRUE(store.CreateNode(L"a"));
  ASSERT_TRUE(store.CreateNode(L"b"));
  ASSERT_TRUE(store.CreateNode(L"p:c", L"urn:c"));
  ASSERT_TRUE(store.CreateNode(L"p:d", L"urn:c"));
  ASSERT_TRUE(store.SetContext(L"/a"));
  ASSERT_TRUE(store.CreateNode(L"e", L"urn:e"));
  ASSERT_TRUE(store.CreateNode(L"f"));
  // A prefixed name takes its namespace from the second argument and is declared on the first
  // element that needs it; f, created without a namespace under e's default namespace, receives an
  // empty default declaration.
  EXPECT_EQ(Xml(store), L"<a><b><p:c xmlns:p=\"urn:c\"><p:d/></p:c></b><e xmlns=\"urn:e\"><f xmlns=\"\"/></e></a>");

  // Empty names, names that start with a digit or hold a space or slash, and an undeclared prefix
  // are all refused.
  for (const wchar_t* bad : {L"", L"1a", L"a b", L"a/b", L"q:x"}) {
    EXPECT_FALSE(store.CreateNode(bad)) << bad;
  }
  MSXML6StoreSTL other;
  Parse(other, L"<a/>");
  EXPECT_FALSE(other.CreateNode(L"second")) << "one document element";
  ASSERT_TRUE(other.SetContext(L"/a"));
  ASSERT_TRUE(other.SetString(L"text"));
  ASSERT_TRUE(other.SeekFirstChild());
  // A text node can hold no children, so the document stays as it was.
  EXPECT_FALSE(other.CreateNode(L"under-text"));
  EXPECT_EQ(Xml(other), L"<a>text</a>");
}

TEST_F(XmlStoreTest, NodesCopyBetweenStores) {
  MSXML6StoreSTL source;
  Parse(source, L"<s xmlns:q=\"urn:q\"><q:c k=\"v\"><d/></q:c><t>x</t></s>");
  ASSERT_TRUE(source.SetContext(L"/s/*[1]"));

  MSXML6StoreSTL target;
  Parse(target, L"<a><b/></a>");
  ASSERT_TRUE(target.SetContext(L"/a"));
  // AppendNode copies the source store's cursor node to the end of the target cursor's children
  // and moves the target cursor onto the copy; the copy brings its own namespace declaration.
  ASSERT_TRUE(target.AppendNode(&source));
  EXPECT_EQ(Name(target), L"q:c");
  ASSERT_TRUE(target.SetAttribute(L"k", L"changed"));
  EXPECT_EQ(Xml(target), L"<a><b/><q:c xmlns:q=\"urn:q\" k=\"changed\"><d/></q:c></a>");
  // The source attribute still holds "v", a non-numeric value that reads as 0 rather than the
  // default 5.
  EXPECT_EQ(source.GetAttributeInt(L"k", 5), 0) << "the source keeps its own";
  std::wstring k;
  ASSERT_TRUE(source.GetAttribute(L"k", k));
  EXPECT_EQ(k, L"v");

  // Replacing the document element with a copy.
  ASSERT_TRUE(source.SetContext(L"/s/t"));
  ASSERT_TRUE(target.SetContext(L"/a"));
  // Replacing the document element leaves the copy as the only element of the document.
  ASSERT_TRUE(target.ReplaceNode(&source));
  EXPECT_EQ(Xml(target), L"<t>x</t>");

  // Copies the DOM refuses where they would go.
  ASSERT_TRUE(source.SetContext(L"/s/t/text()"));
  ASSERT_TRUE(target.SetContext(L"/"));
  EXPECT_FALSE(target.AppendNode(&source)) << "text under the document node";
  ASSERT_TRUE(source.SetContext(L"/s/t"));
  EXPECT_FALSE(target.AppendNode(&source)) << "a second document element";
  // The document's prefix p is not known to XPath, so the attribute is reached through a position
  // instead.
  EXPECT_FALSE(source.SetContext(L"/s/q:c/@k")) << "prefixes of the document mean nothing to XPath";
  ASSERT_TRUE(source.SetContext(L"/s/*[1]/@k"));
  ASSERT_TRUE(target.SetContext(L"/t"));
  EXPECT_FALSE(target.AppendNode(&source)) << "an attribute is no child";
  EXPECT_FALSE(target.AppendNode(nullptr));
  EXPECT_EQ(Xml(target), L"<t>x</t>");
}

TEST_F(XmlStoreTest, DeleteNodeStepsToTheParent) {
  MSXML6StoreSTL store;
  Parse(store, L"<a><b/><c/></a>");
  ASSERT_TRUE(store.SetContext(L"/a/b"));
  // DeleteNode removes the cursor node and puts the cursor on its parent; removing the document
  // element leaves the document node, which cannot itself be deleted but can take a new document
  // element.
  ASSERT_TRUE(store.DeleteNode());
  EXPECT_EQ(Name(store), L"a");
  EXPECT_EQ(Xml(store), L"<a><c/></a>");
  ASSERT_TRUE(store.DeleteNode());
  EXPECT_EQ(Name(store), L"#document");
  EXPECT_FALSE(HasXml(store));
  EXPECT_FALSE(store.DeleteNode());
  EXPECT_TRUE(store.CreateNode(L"new")) << "room for a new document element";
}

TEST_F(XmlStoreTest, SavedContextSharesTheReadPosition) {
  MSXML6StoreSTL store;
  Parse(store, L"<a><b i=\"1\"/><b i=\"2\"/><b i=\"3\"/><c/></a>");
  ASSERT_TRUE(store.SetContext(L"/a/b"));
  // The record shares the match list with the store instead of holding a copy, so moves made after
  // saving also advance the list the record reads from.
  XmlStoreContext* saved = store.SaveContext();
  ASSERT_NE(saved, nullptr);
  ASSERT_TRUE(store.SeekNext());  // moves the shared list to the third b
  ASSERT_TRUE(store.SetContext(L"/a/c"));
  store.RestoreContext(saved);
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1) << "the saved cursor";
  ASSERT_TRUE(store.SeekNext());
  // After the restore the cursor is the first b, but SeekNext reads on from where the shared list
  // had been moved, which is the third b.
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 3) << "the list read on";
  EXPECT_FALSE(store.SeekNext());
  store.RestoreContext(saved);  // a record can be restored again
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1);
  store.FreeContext(saved);
  // A null record is ignored by RestoreContext and FreeContext, and freeing a record leaves the
  // cursor in place.
  store.RestoreContext(nullptr);
  store.FreeContext(nullptr);
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 1);
}

// ---- node lifetime -----------------------------------------------------------------

TEST_F(XmlStoreTest, RemovedNodesStayValidWhileReferred) {
  MSXML6StoreSTL store;
  Parse(store, L"<a><b i=\"1\"><x>one</x></b><b i=\"2\"/><b i=\"3\"/></a>");
  ASSERT_TRUE(store.SetContext(L"/a/b"));
  XmlStoreContext* first = store.SaveContext();

  // Delete the first b, and the second through SetString on the parent;
  // the match list and the record still refer to both.
  ASSERT_TRUE(store.DeleteNode());
  ASSERT_TRUE(store.SetString(L"gone"));
  EXPECT_EQ(Xml(store), L"<a>gone</a>");
  store.RestoreContext(first);
  EXPECT_EQ(Name(store), L"b");
  EXPECT_EQ(Text(store), L"one");
  ASSERT_TRUE(store.SetContext(L"x"));  // a relative path inside the removed subtree
  ASSERT_TRUE(store.SetString(L"changed"));
  store.RestoreContext(first);
  EXPECT_EQ(Text(store), L"changed");
  ASSERT_TRUE(store.SeekNext());
  EXPECT_EQ(store.GetAttributeInt(L"i", 0), 2);
  ASSERT_TRUE(store.SetAttribute(L"i", L"20"));
  ASSERT_TRUE(store.CreateNode(L"child"));
  store.FreeContext(first);
  // Changes to the removed nodes, including a new attribute and a new child, leave the document's
  // markup unchanged.
  EXPECT_EQ(Xml(store), L"<a>gone</a>");

  // An attribute removed while it is the cursor.
  ASSERT_TRUE(store.SetContext(L"/a"));
  ASSERT_TRUE(store.SetAttribute(L"k", L"v"));
  ASSERT_TRUE(store.SetContext(L"@k"));
  XmlStoreContext* attr = store.SaveContext();
  ASSERT_TRUE(store.SetContext(L"/a"));
  // A removed attribute stays readable through the record that held it as the cursor.
  ASSERT_TRUE(store.RemoveAttribute(L"k"));
  store.RestoreContext(attr);
  EXPECT_EQ(Text(store), L"v");
  store.FreeContext(attr);
}

TEST_F(XmlStoreTest, RecordsKeepAnEarlierDocumentAlive) {
  // The store is allocated with new because Destroy releases it in the middle of the test.
  auto* store = new MSXML6StoreSTL;
  Parse(*store, L"<old><v>1</v></old>");
  ASSERT_TRUE(store->SetContext(L"/old/v"));
  XmlStoreContext* saved = store->SaveContext();
  // A fresh parse replaces the document, yet the record keeps the earlier document alive and
  // restoring it reads from there.
  Parse(*store, L"<new/>");
  store->RestoreContext(saved);
  EXPECT_EQ(Text(*store), L"1");
  EXPECT_EQ(Xml(*store), L"<new/>") << "the store's document is the new one";
  store->Destroy();

  // The record outlives its store.
  MSXML6StoreSTL other;
  // The record outlives the store that made it: another store can restore it and walk to the
  // parent in the old document.
  other.RestoreContext(saved);
  EXPECT_EQ(Text(other), L"1");
  ASSERT_TRUE(other.SeekParent());
  EXPECT_EQ(Name(other), L"old");
  other.FreeContext(saved);
  EXPECT_EQ(Name(other), L"old");
}

TEST_F(XmlStoreTest, ReplacedNodeStaysValidForAMatchList) {
  MSXML6StoreSTL source;
  Parse(source, L"<n/>");
  ASSERT_TRUE(source.SeekRootNode());
  MSXML6StoreSTL store;
  Parse(store, L"<a><b/><b/></a>");
  ASSERT_TRUE(store.SetContext(L"/a/b"));
  // The match list still holds the replaced b, so SeekNext moves on to the second b, which is
  // replaced in turn.
  ASSERT_TRUE(store.ReplaceNode(&source));
  ASSERT_TRUE(store.SeekNext());
  ASSERT_TRUE(store.ReplaceNode(&source));
  EXPECT_EQ(Xml(store), L"<a><n/><n/></a>");
  EXPECT_FALSE(store.SeekNext());
}

// ---- values ----------------------------------------------------------------------------

TEST_F(XmlStoreTest, SetStringAtAPathFollowsThreeBranches) {
  struct Case {
    const wchar_t* context;
    const wchar_t* path;
    bool result;
    const wchar_t* xml;
  };
  // A path that names an existing node sets that node's text; a single name that matches the
  // context node's own name sets that node's text; any other single name makes a new child. Paths
  // of several steps or with predicates that select nothing, the document node and children of a
  // text node are refused, and the cursor never moves.
  const Case cases[] = {
      {L"/r", L"v", true, L"<r><v>new</v><w/></r>"},                // a selected node
      {L"/r", L"v/text()", true, L"<r><v>new</v><w/></r>"},         // a text node
      {L"/r/w", L"w", true, L"<r><v>old</v><w>new</w></r>"},        // the context node by its name
      {L"/r", L"r", true, L"<r>new</r>"},                           // the same, no child r
      {L"/r", L"n", true, L"<r><v>old</v><w/><n>new</n></r>"},      // a new child
      {L"/r", L"/r/v", true, L"<r><v>new</v><w/></r>"},             // absolute
      {L"/r", L"n/m", false, L"<r><v>old</v><w/></r>"},             // no first step
      {L"/r", L"n[1]", false, L"<r><v>old</v><w/></r>"},            // not a name
      {L"/r", L"/", false, L"<r><v>old</v><w/></r>"},               // the document holds no text
      {L"/r/v/text()", L"x", false, L"<r><v>old</v><w/></r>"},      // no child of a text node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MSXML6StoreSTL store;
    Parse(store, L"<r><v>old</v><w/></r>");
    ASSERT_TRUE(store.SetContext(c.context));
    std::wstring before = Name(store);
    EXPECT_EQ(store.SetString(c.path, L"new"), c.result);
    EXPECT_EQ(Xml(store), c.xml);
    EXPECT_EQ(Name(store), before) << "the cursor stays";
  }

  MSXML6StoreSTL store;
  Parse(store, L"<r/>");
  ASSERT_TRUE(store.SetContext(L"/r"));
  // The first SetInt creates n and the second finds it, so n holds only the last value.
  ASSERT_TRUE(store.SetInt(L"n", 1));
  ASSERT_TRUE(store.SetInt(L"n", 2));
  EXPECT_EQ(Xml(store), L"<r><n>2</n></r>") << "the second call finds the child";
  // Characters that XML cannot hold are refused in every form of SetString and SetAttribute, and
  // the document is left untouched.
  EXPECT_FALSE(store.SetString(L"n", L"bad\x01")) << "characters XML cannot hold";
  EXPECT_FALSE(store.SetString(L"m", L"bad\x01"));
  EXPECT_FALSE(store.SetString(L"bad\x01"));
  EXPECT_FALSE(store.SetAttribute(L"a", L"\x1b"));
  EXPECT_EQ(Xml(store), L"<r><n>2</n></r>");
}

TEST_F(XmlStoreTest, IntegersReadAsTheRunTimeReadsThem) {
  struct Case {
    const wchar_t* path;
    LONG expected;
  };
  // Leading blanks and a sign are read and trailing junk is ignored, giving -12 and 7. Text with
  // no leading digits, empty text and "0x10" read as 0. Values beyond the 32-bit range clamp to
  // INT_MAX or INT_MIN, an element with children reads its joined text "12", and only a missing
  // node returns the default.
  const Case cases[] = {
      {L"v[1]", -12},        {L"v[2]", 0},       {L"v[3]", 0},        {L"missing", 99},
      {L"v[4]", INT_MAX},    {L"v[5]", INT_MIN}, {L"v[6]", 7},        {L"v[7]", 0},
      {L"v[8]/@n", 42},      {L"v[9]", 12},
  };
  MSXML6StoreSTL store;
  Parse(store,
        L"<r><v>  -12a</v><v>abc</v><v/><v>99999999999</v><v>-99999999999</v><v>+7</v><v>0x10</v>"
        L"<v n=\" 42\"/><v><i>1</i><i>2</i></v></r>");
  ASSERT_TRUE(store.SetContext(L"/r"));
  for (const Case& c : cases) {
    EXPECT_EQ(store.GetInt(c.path, 99), c.expected) << c.path;
  }
  ASSERT_TRUE(store.SetContext(L"v[1]"));
  EXPECT_EQ(store.GetInt(5), -12);
  ASSERT_TRUE(store.SetInt(INT_MIN));
  EXPECT_EQ(Text(store), L"-2147483648");
  // "-2147483648" is eleven characters, so the text length counts no terminator.
  EXPECT_EQ(store.GetTextLength(), 11u);
}

TEST_F(XmlStoreTest, TextOfAnElementIsItsDescendantsText) {
  MSXML6StoreSTL store;
  Parse(store, L"<r><a>1<b>2<!-- no --></b><![CDATA[3<]]></a><c>4</c></r>");
  ASSERT_TRUE(store.SetContext(L"/r"));
  // An element's text joins the text and CDATA of every descendant in document order and leaves
  // comments out, giving "123<4".
  EXPECT_EQ(Text(store), L"123<4");
  ASSERT_TRUE(store.SetContext(L"a"));
  // SetString replaces all of a's children, the b element included, with a single text node.
  ASSERT_TRUE(store.SetString(L"only"));
  EXPECT_EQ(Xml(store), L"<r><a>only</a><c>4</c></r>");
  ASSERT_TRUE(store.SeekParent());
  EXPECT_EQ(Text(store), L"only4");
  // An empty string removes every child and adds no text node, so r is written as an empty
  // element.
  ASSERT_TRUE(store.SetString(L""));
  EXPECT_EQ(Xml(store), L"<r/>");
}

TEST_F(XmlStoreTest, AttributesOfTheContextElement) {
  MSXML6StoreSTL store;
  Parse(store, L"<r xmlns:p=\"urn:p\" a=\"x\" p:b=\"y\"><t>z</t></r>");
  ASSERT_TRUE(store.SetContext(L"/r"));
  std::wstring value;
  // Names with a prefix are looked up as written, and namespace declarations read like attributes.
  ASSERT_TRUE(store.GetAttribute(L"p:b", value));
  EXPECT_EQ(value, L"y");
  ASSERT_TRUE(store.GetAttribute(L"xmlns:p", value));
  EXPECT_EQ(value, L"urn:p");
  EXPECT_EQ(store.GetAttributeInt(L"none", -4), -4);
  // A value that is present but not a number reads as 0, not as the default.
  EXPECT_EQ(store.GetAttributeInt(L"a", -4), 0);
  EXPECT_FALSE(store.RemoveAttribute(L"none"));
  ASSERT_TRUE(store.SetAttributeInt(L"n", INT_MIN));
  ASSERT_TRUE(store.SetAttribute(L"a", L"new"));
  ASSERT_TRUE(store.SetAttribute(L"p:c", L"w"));
  EXPECT_FALSE(store.SetAttribute(L"q:c", L"w")) << "undeclared prefix";
  EXPECT_FALSE(store.SetAttribute(L"bad name", L"w"));
  ASSERT_TRUE(store.RemoveAttribute(L"p:b"));
  // New attributes go to the end of the list and replaced ones keep their place; a prefixed
  // attribute needs a prefix declared on the element.
  EXPECT_EQ(Xml(store), L"<r xmlns:p=\"urn:p\" a=\"new\" n=\"-2147483648\" p:c=\"w\"><t>z</t></r>");

  // On an attribute or a text node the text is the value.
  ASSERT_TRUE(store.SetContext(L"@a"));
  // An attribute or a text node has no attributes of its own, so SetAttribute is refused and
  // SetString writes the value itself.
  EXPECT_FALSE(store.SetAttribute(L"x", L"1"));
  ASSERT_TRUE(store.SetString(L"via-text"));
  ASSERT_TRUE(store.SetContext(L"/r/t/text()"));
  EXPECT_FALSE(store.SetAttribute(L"x", L"1"));
  EXPECT_FALSE(store.GetAttribute(L"x", value));
  ASSERT_TRUE(store.SetString(L"Z"));
  EXPECT_EQ(Xml(store), L"<r xmlns:p=\"urn:p\" a=\"via-text\" n=\"-2147483648\" p:c=\"w\"><t>Z</t></r>");
}

TEST_F(XmlStoreTest, ValuesNeedAContextNode) {
  MSXML6StoreSTL store;
  Parse(store, L"<r a=\"1\"><v>2</v></r>");
  std::wstring out = L"untouched";
  // After a parse there is no cursor until a SetContext or a seek, and the value calls do not seek
  // the root on their own, so every read and write here fails and leaves the output as it was.
  EXPECT_FALSE(store.GetString(L"/r/v", out));
  EXPECT_FALSE(store.GetString(out));
  EXPECT_FALSE(store.GetAttribute(L"a", out));
  EXPECT_EQ(store.GetAttributeInt(L"a", 3), 3);
  EXPECT_EQ(store.GetStringLength(L"/r/v"), 0u);
  EXPECT_EQ(store.GetTextLength(), 0u);
  EXPECT_FALSE(store.SetInt(L"v", 1));
  EXPECT_FALSE(store.SetAttribute(L"a", L"2"));
  EXPECT_FALSE(store.RemoveAttribute(L"a"));
  EXPECT_EQ(out, L"untouched");
}

// ---- schemas ---------------------------------------------------------------------------

constexpr const wchar_t* kSchema =
    L"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:t\" "
    L"xmlns=\"urn:t\" elementFormDefault=\"qualified\">"
    L"<xs:element name=\"r\"><xs:complexType><xs:sequence>"
    L"<xs:element name=\"n\" type=\"xs:int\" maxOccurs=\"2\"/>"
    L"</xs:sequence></xs:complexType></xs:element></xs:schema>";

TEST_F(XmlStoreTest, SchemasValidateTheDocument) {
  auto sink = RecordErrors();
  MSXML6StoreSTL store;
  // AddSchema needs a document, Validate needs at least one schema, and the uri must equal the
  // schema's target namespace.
  EXPECT_FALSE(store.AddSchema(L"urn:t", kSchema)) << "no document yet";
  Parse(store, L"<r xmlns=\"urn:t\"><n>1</n></r>");
  EXPECT_FALSE(store.Validate()) << "no schema collection";
  EXPECT_FALSE(store.AddSchema(L"urn:other", kSchema)) << "not its target namespace";
  ASSERT_TRUE(store.AddSchema(L"urn:t", kSchema));
  EXPECT_TRUE(store.Validate());
  EXPECT_TRUE(sink->Lines().empty());

  // Made invalid: a third n and a text where an int belongs.
  ASSERT_TRUE(store.SetContext(L"/*"));
  // The third n breaks maxOccurs="2" and "x" is no xs:int; the failed validation logs exactly one
  // line.
  ASSERT_TRUE(store.CreateNode(L"n", L"urn:t"));
  ASSERT_TRUE(store.SetString(L"x"));
  EXPECT_FALSE(store.Validate());
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].message.compare(0, 14, L"Parse error in"), 0) << sink->Lines()[0].message;

  ASSERT_TRUE(store.RemoveSchemas());
  // RemoveSchemas reports true only when there were schemas to remove.
  EXPECT_FALSE(store.RemoveSchemas());
  EXPECT_FALSE(store.Validate());

  ASSERT_TRUE(store.AddSchema(L"urn:t", kSchema));
  // Parsing a new document drops the schemas added before it.
  Parse(store, L"<r xmlns=\"urn:t\"><n>1</n></r>");
  EXPECT_FALSE(store.Validate()) << "a new document drops the schemas";

  sink->Clear();
  EXPECT_FALSE(store.AddSchema(L"urn:t", L"<xs:schema"));
  // A schema text that cannot be parsed logs its parse error, just as a document would.
  EXPECT_EQ(sink->Lines().size(), 1u) << "the schema text's parse error";
  EXPECT_FALSE(store.AddSchema(L"", L"<not-a-schema/>"));
}

// ---- the BSTR store ------------------------------------------------------------------

TEST_F(XmlStoreTest, BstrStoreDeliversBstrs) {
  MSXML6StoreBSTR store;
  ASSERT_TRUE(store.ParseXML(L"<r><e/><v>t\U0001F600</v></r>"));
  ASSERT_TRUE(store.SetContext(L"/r"));
  CComBSTR text(L"old");
  // The BSTR store returns its text as BSTR values, and any earlier content of the target is
  // replaced.
  ASSERT_TRUE(store.GetString(L"v", text));
  EXPECT_TRUE(text == L"t\U0001F600");
  ASSERT_TRUE(store.GetString(L"e", text));
  // An element without text gives a null BSTR, not an empty one.
  EXPECT_EQ(text.m_str, nullptr) << "empty text is a null BSTR";
  ASSERT_TRUE(store.SetInt(L"n", -5));
  EXPECT_EQ(store.GetInt(L"n", 0), -5);
  CComBSTR xml;
  ASSERT_TRUE(store.GetXML(xml));
  EXPECT_TRUE(xml == L"<r><e/><v>t\U0001F600</v><n>-5</n></r>");

  wchar_t* buffer = nullptr;
  // IntToString allocates a 32-character BSTR on the first call and writes into the same buffer
  // afterwards; FreeBuffer releases it and sets the pointer to null.
  store.IntToString(&buffer, 12);
  wchar_t* first = buffer;
  store.IntToString(&buffer, -3);
  EXPECT_EQ(buffer, first) << "the buffer is reused";
  EXPECT_STREQ(buffer, L"-3");
  EXPECT_EQ(SysStringLen(buffer), 32u);
  store.FreeBuffer(&buffer);
  EXPECT_EQ(buffer, nullptr);

  _bstr_t holder;
  store.CharsToBSTR(holder, nullptr);
  EXPECT_TRUE(!holder);
  CComBSTR copy;
  store.StringToBSTR(holder, CComBSTR(L"abc"));
  store.BSTRToString(copy, holder);
  EXPECT_TRUE(copy == L"abc");
  bool mustFree = true;
  // StringToChars hands out the BSTR's own characters and clears mustFree, so the caller must not
  // free them.
  EXPECT_EQ(store.StringToChars(copy, &mustFree), copy.m_str);
  EXPECT_FALSE(mustFree);
}

TEST_F(XmlStoreTest, ErrorLinesCarryTheConcreteStoresName) {
  auto sink = std::make_shared<RecordingSink>();
  // Log lines carry the name of the concrete store, so the BSTR store's errors need its own
  // feature flag switched on.
  WriteFlag(sink->GetFeatureFlagPtr(L"MSXML6StoreBSTR"), LOG_ERROR);
  g_LogObject.Set(sink);
  MSXML6StoreBSTR store;
  EXPECT_FALSE(store.ParseXML(L"<a>"));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].feature, L"MSXML6StoreBSTR");
}

}  // namespace
