// The exported ruvadarada_* functions (the std::string interface) give the
// same texts as the piece form the Python bindings assemble.

#include <limits>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "sql_shaping/rewrite.hpp"
#include "sql_shaping/ruvadarada.hpp"

namespace {

// Traced through truncated_laplace: m and epsilon are both infinite, so n and eta0 are NaN and
// beta is 0. fmax then turns the NaN eta into 0, so c_tilde equals true_count.
constexpr double no_noise = std::numeric_limits<double>::infinity();  // the shift is -inf: noise 0

// Each case is run through the exported std::string form and through the piece form, and the
// pieces' summed size is checked against the expected length.
void padding_matches_pieces() {
    struct Case {
        std::string (*exported)(const std::string&);
        sql_text::Rewrite (*pieces)(std::string_view) noexcept;
        std::string input;
        std::string expected;
    };
    // Among the cases: pad_orderby stays unchanged because a line feed follows "ORDER BY", and
    // pad_update's first "SET " lies inside "ASSET". pad_delete's texts are built with explicit
    // lengths 9 and 34, so the embedded NUL and the bytes after it are kept.
    const Case cases[] = {
        {ruvadarada_pad_query, sql_text::pad_query, "SELECT 1",
         "\n    -- ruvadarada padding\n    SELECT 1\n    -- end padding\n"},
        {ruvadarada_pad_column, sql_text::pad_column, "SELECT * FROM t",
         "SELECT *, /* ruvadarada */ 1 as pad_col /* end */ FROM t"},
        {ruvadarada_pad_aggregate, sql_text::pad_aggregate, "AVG(salary) as avg_salary",
         "AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */"},
        {ruvadarada_pad_cte, sql_text::pad_cte, "WITH a AS (SELECT 1) SELECT * FROM a",
         "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ "
         "a AS (SELECT 1) SELECT * FROM a"},
        {ruvadarada_pad_join, sql_text::pad_join, "",
         " LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */"},
        {ruvadarada_pad_orderby, sql_text::pad_orderby, "SELECT a FROM t ORDER BY\na",
         "SELECT a FROM t ORDER BY\na"},
        {ruvadarada_pad_subquery, sql_text::pad_subquery, "SELECT AVG(price) FROM products",
         "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products"},
        {ruvadarada_pad_insert, sql_text::pad_insert, "INSERT INTO t (a) VALUES (1)",
         "INSERT INTO t (a, pad_col /* ruvadarada */) VALUES (1)"},
        {ruvadarada_pad_update, sql_text::pad_update, "UPDATE ASSET SET v = 1",
         "UPDATE ASSET pad_col = 0, /* ruvadarada */ SET v = 1"},
        {ruvadarada_pad_delete, sql_text::pad_delete, std::string("a\0WHERE b", 9),
         std::string("a\0WHERE 1=1 /* ruvadarada */ AND b", 34)},
    };
    for (const Case& c : cases) {
        EXPECT(c.exported(c.input) == c.expected);
        EXPECT(c.pieces(c.input).to_string() == c.expected);
        EXPECT(c.pieces(c.input).size() == c.expected.size());
    }
}

// The semicolon and the spaces around it are trimmed. "limit 10" then matches with group 1 "select
// * from t", and the clause " LIMIT 42;" is appended.
void dp_resize_exported_form() {
    EXPECT(ruvadarada_dp_resize("select * from t limit 10 ;  ", 42, no_noise, 0.5, 1.0) ==
           "select * from t LIMIT 42;");
    // Empty input has no semicolon and no LIMIT to replace, so only the clause is produced.
    EXPECT(ruvadarada_dp_resize("", 0, no_noise, 0.5, 1.0) == " LIMIT 0");
    // Any draw is non-negative, so the saturating addition gives the maximum whatever noise is
    // drawn.
    EXPECT(ruvadarada_dp_resize("SELECT 1", std::numeric_limits<long long>::max(), 1.0, 1e-5,
                                1.0) == "SELECT 1 LIMIT 9223372036854775807");
    // message stays empty if nothing is thrown, which makes the EXPECT below fail.
    std::string message;
    try {
        ruvadarada_dp_resize("SELECT 1", -1, 1.0, 0.5, 1.0);
    } catch (const std::invalid_argument& e) {
        message = e.what();
    }
    EXPECT(message == "dp_resize: true_count must be >= 0");
}

}  // namespace

int main() {
    padding_matches_pieces();
    dp_resize_exported_form();
    return check::finish("rewrites");
}
