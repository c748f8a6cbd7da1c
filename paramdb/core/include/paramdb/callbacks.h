// Binding of the rows' actions and getters.
//
// The descriptor table names each row's action and getter; the components that implement them
// (interface configuration, daemon actions and reports, the card actions) bind their functions to
// those names at start-up, before the request threads run. A named callback that nobody has bound
// yet answers -2 (not supported), so every row behaves sensibly whatever is linked in.
#pragma once

#include <cstdint>
#include <string_view>

#include "paramdb/descriptor.h"

namespace paramdb {

inline constexpr int kParamNotSupported = -2;

// Binds fn to every row whose action (getter) has this name; nullptr restores the default.
// Returns the number of rows bound (0 when no row names it).
int register_param_action(std::string_view name, ParamActFn fn);
int register_param_getter(std::string_view name, ParamGetFn fn);

// The row's action or getter: the bound function, the "not supported" default while none is
// bound, or nullptr when the row names none.
ParamActFn param_action(const ParamDescriptor& row);
ParamGetFn param_getter(const ParamDescriptor& row);

// Runs the row's action; for the 2000-series rows the third argument is the parameter id instead
// of ind3. 0 (nothing to apply) when the row has no action.
int run_param_action(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                     const void* value);
// Runs the row's getter into out (kParamGetterOutSize bytes at least). -1 (failed) when the row has
// none, as a GET of a live row without a getter fails.
int run_param_getter(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                     char* out);

}  // namespace paramdb
