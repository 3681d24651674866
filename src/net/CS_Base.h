#pragma once

namespace velumo {

// Common virtual base of the services and the sending client, so that any of
// them can be deleted through it.
class CS_Base {
public:
    virtual ~CS_Base() = default;
};

}  // namespace velumo
