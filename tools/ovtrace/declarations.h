// The object host's declarations as a front end walks them: the types of members, their
// enumerations and ranges, values shown as text and text converted by the declared type into
// the host's value containers. Shared by the listing, the session steps and the HTTP interface.
#ifndef OVTRACE_TOOL_DECLARATIONS_H
#define OVTRACE_TOOL_DECLARATIONS_H

#include <stdint.h>

#include <optional>
#include <string>

#include "rtapi/ovix.h"

namespace sim {
class ObjectHost;
}

namespace decl {

using Decl = const ovix_typedecl_base_t*;

std::string hex(uint32_t word);  // 0x0000ABCD
// A status word as the front end wants to see it: the word and, for the library's own words,
// their name.
std::string statusText(int32_t status);
std::string quoted(const char* text);  // "...", with \" \\ and \xNN
// As many digits as the type holds (7 for REAL, 15 for LREAL), trailing zeros left out.
std::string number(double value, int digits);

const char* nameOf(Decl d);
int32_t classifier(Decl d);
// The declaration of the member's type: an elementary declaration of the host or an
// enumeration group; null without one.
Decl baseOf(Decl d);
Decl enumOf(Decl d);  // the enumeration group of the member's type, or null
bool isArray(Decl d);
std::string typeName(Decl d);  // "REAL", "ARRAY[0..9] OF STRING", the enumeration's name
// The host's elementary type code of a member, 0 for an enumeration.
uint32_t typeCode(Decl d);

// The integer types a value can be given in, with their range.
struct IntegerRange {
  uint32_t type;
  int64_t min;
  uint64_t max;
};
const IntegerRange* integerRange(uint32_t type);  // null for a type that is no integer
bool isIntegerType(uint32_t type);
bool isSignedType(uint32_t type);

// The name of the item of that value; "" when the group has none.
std::string itemOf(Decl group, int64_t value);
// A value as the listing shows it (enumeration values with their item when enumGroup is set).
std::string valueText(const ovix_var_container_t& v, Decl enumGroup);

// The object of that instance name; null (with the known names in known) when none is.
ovix_instance_base_t* findObject(sim::ObjectHost& host, const std::string& name, std::string& known);
// The member of that name, a method or a variable as wanted; null with why in error.
Decl findMember(ovix_instance_base_t* object, const std::string& name, bool method, std::string& error);

// text converted by the declared type of d (an enumeration by item name, without regard to
// case, or by number) into a container of the host, which the caller frees; nothing, with the
// reason in error, when it does not fit.
std::optional<ovix_var_container_t> convert(Decl d, const std::string& text, std::string& error);

}  // namespace decl

#endif
