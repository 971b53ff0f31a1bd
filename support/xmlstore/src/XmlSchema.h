// The schema collection: XML Schema documents by target namespace, over
// libxml2's schema support.
#pragma once

#include <libxml/xmlschemas.h>

#include <memory>
#include <string>
#include <vector>

#include "XmlDocument.h"
#include "xmlstore/XmlNodeRef.h"

namespace fvxml {

class SchemaCollection {
 public:
  SchemaCollection() = default;
  ~SchemaCollection();
  SchemaCollection(const SchemaCollection&) = delete;
  SchemaCollection& operator=(const SchemaCollection&) = delete;

  // Compiles the parsed schema document and keeps it under `uri`, which
  // must be its target namespace; a schema already kept under `uri` is
  // replaced. False when the document is not a schema or the namespace
  // differs.
  bool Add(const std::string& uri, std::shared_ptr<Document> schemaDoc);
  // Validates `doc` against the schema of its document element's
  // namespace; on false `error` tells the first problem.
  bool Validate(xmlDocPtr doc, ParseError& error) const;

 private:
  struct Entry {
    std::string uri;
    std::shared_ptr<Document> source;  // the compiled schema may point into it
    xmlSchemaPtr schema;
  };
  std::vector<Entry> m_entries;
};

}  // namespace fvxml
