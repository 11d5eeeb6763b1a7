#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A console's writes take at most this many UTF-16 units each: older Windows
// consoles fail a larger WriteConsoleW outright.
constexpr int kConsolePieceUnits = 8192;

// UTF-8 text as the UTF-16 pieces it is written to a Windows console in, each
// at most maxUnits (2 or more) long. Each byte that is not UTF-8 becomes
// U+FFFD, and no piece ends between the halves of a surrogate pair, so a
// character past U+FFFF (an emoji) reaches the console whole.
QStringList ConsolePieces(const QByteArray& utf8, int maxUnits = kConsolePieceUnits);
