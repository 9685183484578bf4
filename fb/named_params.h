#pragma once

// Internal: translation of named parameters (":NAME") into the positional
// markers ("?") that Firebird's DSQL knows. Functions of their arguments
// only: any thread.

#include <string>
#include <vector>

namespace tavrix {

namespace fb::detail {

struct TranslatedSql {
    std::string sql;                 // text to prepare
    std::vector<std::string> names;  // upper-cased name of each "?" in order; empty for positional text
};

// Replaces each ":NAME" outside string literals ('..', q'{..}'), quoted
// identifiers ("..") and comments (-- .., /* .. */) by "?". Text with "?"
// markers only is returned unchanged; text with both kinds is refused with
// fb::Error. PSQL definitions (see isPsqlDefinition) are returned unchanged.
TranslatedSql translateNamedParams(const std::string& sql);

// EXECUTE BLOCK and CREATE / ALTER / RECREATE / CREATE OR ALTER of PROCEDURE,
// TRIGGER, FUNCTION or PACKAGE: their ":variable" references are PSQL's own.
bool isPsqlDefinition(const std::string& sql);

}  // namespace fb::detail

}  // namespace tavrix
