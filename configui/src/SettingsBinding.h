// Helpers the panels share to read and edit the driver's settings document
// in an XML store: the absolute XPath of a node, the count of a node's
// children, "C"-locale numbers, XPath literals and the small edits a
// handler makes (an Enum choice, a List item's IsSet).
//
// Contract:
// - None of them throws. BuildNodeXPath and CountChildNodes leave the
//   store's context where they found it.
// - Text put into an XPath always goes through XPathLiteral, so a value
//   holding quotes stays one literal and cannot change the query.
#pragma once

#include <initializer_list>
#include <string>

class MSXML6StoreSTL;

// The absolute XPath of the store's context node, one step per ancestor,
// with predicates in this order: the node's text when `value` is set and
// the context node is a "Value" element; [@ID=...] when `id` is set and the
// node has one; [@Type=...] when `type` is set and it has one; and, on the
// context node alone when `dependsOnValue` is set, [@DependsOnValue=...] or
// [not(@DependsOnValue)].
std::wstring BuildNodeXPath(MSXML6StoreSTL& store, bool value, bool dependsOnValue, bool type, bool id);

// Children of the node `xpath` selects (absolute, or from the context
// node): all of them when `name` is null, else those named `name`. 0 when
// nothing matches.
int CountChildNodes(MSXML6StoreSTL& store, const wchar_t* xpath, const wchar_t* name);

// The number at the start of `text` in the "C" locale ("0.4" is four tenths
// whatever the user's locale; "2,5" is 2). No number, a null text or a
// value that is not finite gives 0.
double ParseDoubleC(const wchar_t* text);

// `text` as one XPath 1.0 string literal: in double quotes, else in single
// quotes, else as concat() of both kinds.
std::wstring XPathLiteral(const std::wstring& text);

// True when `xpath` selects a node; the context does not move.
bool NodeExists(MSXML6StoreSTL& store, const std::wstring& xpath);

// The text of the current Value of the Enum element `enumXPath` (its Value
// with IsCurrent "true"); false when there is none.
bool CurrentEnumValue(MSXML6StoreSTL& store, const std::wstring& enumXPath, std::wstring& value);

// Sets `attribute` to `value` on the first node `xpath` selects, which
// becomes the context; false when nothing matches or the write is refused.
bool SetNodeAttribute(MSXML6StoreSTL& store, const std::wstring& xpath, const wchar_t* attribute,
                      const wchar_t* value);

// One Value of an Enum (or one Item of a List) and whether it is chosen.
struct SettingChoice {
  std::wstring xpath;
  bool chosen;
};
// Writes `attribute` ("IsCurrent" for an Enum, "IsSet" for a List) as
// "true" on the chosen nodes and "false" on the others, in order; stops at
// the first that fails.
bool MarkChoices(MSXML6StoreSTL& store, std::initializer_list<SettingChoice> choices,
                 const wchar_t* attribute = L"IsCurrent");
