/*
 * Calls a shape's draw through its vtable and defines __cxa_pure_virtual, which runs the routed
 * handler, if one is set, and then aborts.
 */
#include "pure_virtual_shapes.h"

#include <stdlib.h>

namespace {

gorse::logger::GorsePureCallHandler g_pureCall = nullptr;

}  // namespace

void callShape(PureShape* shape) { shape->draw(); }

void routePureCalls(gorse::logger::GorsePureCallHandler handler) { g_pureCall = handler; }

extern "C" void __cxa_pure_virtual() {
    if (g_pureCall != nullptr) g_pureCall();
    abort();
}
