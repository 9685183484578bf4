#pragma once

#include <QString>
#include <string>

namespace tavrix {

// The manager's connections use the character set WIN1251: text arrives and
// leaves as WIN1251 bytes and is shown as Unicode. A byte the code page
// leaves undefined reads as the control character of the same number, so
// that every byte reads back unchanged.

QString win1251ToUnicode(const std::string& bytes);

// Throws UserError naming `what` when the text holds a character that
// WIN1251 cannot represent, rather than storing something else.
std::string unicodeToWin1251(const QString& text, const QString& what);

}  // namespace tavrix
