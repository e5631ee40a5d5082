#pragma once

#include <QString>

class KeyedArchiver;

// What the archiver needs of an object to store it: the name its class goes
// by in the archive, and the values it writes of itself. The archive knows no
// kind of object beyond this.
class KeyedEncodable {
public:
    virtual ~KeyedEncodable() = default;
    virtual QString archivedClassName() const = 0;
    virtual void encodeWithCoder(KeyedArchiver &coder) const = 0;
};
