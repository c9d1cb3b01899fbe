// SPDX-License-Identifier: MIT
// The policies for illegal input and for characters without counterpart,
// with their names on the command line and their precedence when several
// flags are set: the first rule whose flag is set decides, as in the
// engine's policy chains; the last rule, without a flag, is the default.
// The command and the benchmark take the precedence from here.
#ifndef ICV_POLICY_H
#define ICV_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include <icvhost/icvhost.h>

namespace icv {

enum class illegal_policy { fail, drop, substitute, hex };
enum class non_id_policy { question, drop, hex, translit };

template <class Policy> struct policy_rule {
    const char *name;
    uint32_t flag;
    Policy policy;
};

inline constexpr policy_rule<illegal_policy> ILLEGAL_RULES[] = {
    {"drop", ICVHOST_ILLEGAL_DROP, illegal_policy::drop},
    {"substitute", ICVHOST_ILLEGAL_SUBSTITUTE, illegal_policy::substitute},
    {"hex", ICVHOST_ILLEGAL_HEX, illegal_policy::hex},
    {"fail", 0, illegal_policy::fail},
};

inline constexpr policy_rule<non_id_policy> NON_ID_RULES[] = {
    {"drop", ICVHOST_NON_ID_DROP, non_id_policy::drop},
    {"hex", ICVHOST_NON_ID_HEX, non_id_policy::hex},
    {"translit", ICVHOST_NON_ID_TRANSLIT, non_id_policy::translit},
    {"question", 0, non_id_policy::question},
};

template <class Policy, size_t N> constexpr Policy policy_of(const policy_rule<Policy> (&rules)[N], uint32_t flags)
{
    for (const auto &rule : rules)
        if (rule.flag == 0 || (flags & rule.flag) != 0)
            return rule.policy;
    return rules[N - 1].policy;
}

constexpr illegal_policy illegal_policy_of(uint32_t flags) { return policy_of(ILLEGAL_RULES, flags); }
constexpr non_id_policy non_id_policy_of(uint32_t flags) { return policy_of(NON_ID_RULES, flags); }

// The flags of all rules of a table: the bits that choose a policy.
template <class Policy, size_t N> constexpr uint32_t policy_bits(const policy_rule<Policy> (&rules)[N])
{
    uint32_t bits = 0;
    for (const auto &rule : rules)
        bits |= rule.flag;
    return bits;
}

} // namespace icv

#endif
