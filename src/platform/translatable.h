#pragma once
// Marks a text that the front ends show in the user's language. The mark
// costs nothing here; Qt's lupdate reads it (as QT_TRANSLATE_NOOP) into the
// .ts files of translations/, and every marked text is in coreTexts().
#define VELUMO_TRANSLATABLE(context, text) text
