// The pieces of the pure-virtual crash program that must live in a file of their own.
//
// A file that emits a vtable with a pure slot turns its own __cxa_pure_virtual into a weak
// definition, which the linker then resolves to null; defined here, beside no vtable, it stays
// strong. The caller sits here too, out of the optimizer's sight: seeing the call reach a pure
// slot, it would drop the call and the vtable stores before it.
#pragma once

#include <GorseLogger.h>

struct PureShape {
    virtual ~PureShape() = default;
    virtual void draw() = 0;
};

void callShape(PureShape* shape);

// Where __cxa_pure_virtual sends the call, as a host installs it.
void routePureCalls(gorse::logger::GorsePureCallHandler handler);
