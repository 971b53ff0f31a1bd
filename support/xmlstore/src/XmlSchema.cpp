/*
 * Compiles XML Schema documents with libxml2 and keeps each one under its target namespace, then
 * validates a document against the schema whose namespace matches its document element. Add
 * compiles from an already parsed Document and keeps that Document beside the compiled schema.
 * Validate reports only the first problem of error level or above, through FirstValidityError.
 */
#include "XmlSchema.h"

#include <libxml/schemasInternals.h>

namespace fvxml {
namespace {

// Compile messages are dropped; Add reports a failed compile only as false.
void SilentStructuredError(void*, xmlErrorPtr) {}

void FirstValidityError(void* user, xmlErrorPtr error) {
  auto* first = static_cast<ParseError*>(user);
  // A non-empty reason marks an error as already recorded, so the ParseError must start with an
  // empty reason, which Validate ensures by resetting it first.
  if (error->level < XML_ERR_ERROR || !first->reason.empty()) return;
  first->line = error->line;
  first->reason = ErrorReason(error->message);
  if (first->reason.empty()) first->reason = L"the document is not valid";
}

}  // namespace

SchemaCollection::~SchemaCollection() {
  for (Entry& entry : m_entries) xmlSchemaFree(entry.schema);
}

bool SchemaCollection::Add(const std::string& uri, std::shared_ptr<Document> schemaDoc) {
  InitLibrary();
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(schemaDoc->Doc());
  if (!parser) return false;
  xmlSchemaSetParserStructuredErrors(parser, SilentStructuredError, nullptr);
  xmlSchemaPtr schema = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  if (!schema) return false;
  // A schema without a target namespace compares as "", so it is kept only under the empty uri.
  const char* target = schema->targetNamespace ? reinterpret_cast<const char*>(schema->targetNamespace) : "";
  if (uri != target) {
    xmlSchemaFree(schema);
    return false;
  }
  // The uri is unique in m_entries: a second Add for the same uri frees the old compiled schema
  // and takes the new one with its source.
  for (Entry& entry : m_entries) {
    if (entry.uri == uri) {
      xmlSchemaFree(entry.schema);
      entry.schema = schema;
      entry.source = std::move(schemaDoc);
      return true;
    }
  }
  m_entries.push_back(Entry{uri, std::move(schemaDoc), schema});
  return true;
}

bool SchemaCollection::Validate(xmlDocPtr doc, ParseError& error) const {
  error = {};
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    error.reason = L"the document has no document element";
    return false;
  }
  std::string uri = root->ns && root->ns->href ? reinterpret_cast<const char*>(root->ns->href) : "";
  const Entry* match = nullptr;
  for (const Entry& entry : m_entries) {
    if (entry.uri == uri) match = &entry;
  }
  if (!match) {
    error.line = root->line;
    error.reason = L"no schema for the namespace of the document element";
    return false;
  }
  xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(match->schema);
  if (!validator) {
    error.reason = L"out of memory";
    return false;
  }
  xmlSchemaSetValidStructuredErrors(validator, FirstValidityError, &error);
  int result = xmlSchemaValidateDoc(validator, doc);
  xmlSchemaFreeValidCtxt(validator);
  if (result == 0) return true;
  // Covers a failed validation that reported no error of error level.
  if (error.reason.empty()) error.reason = L"the document is not valid";
  return false;
}

}  // namespace fvxml
