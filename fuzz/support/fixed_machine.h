#pragma once
// The machine a fuzz target's host list takes its own record from: fixed
// answers, so that no input depends on the machine it runs on.
#include "hosts/CXmlHostList.h"

namespace velumo::fuzz {

OwnHostSource fixedMachine();

}  // namespace velumo::fuzz
