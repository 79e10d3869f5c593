# zaric_version_info(<target> [TYPE library|executable]
#                    [DEPENDS <name>:<kind>:<release>[:<f4>[:<f5>]]...])
# gives <target> its version-information block (and, for a library, its
# exported version record).
function(zaric_version_info target)
endfunction()
