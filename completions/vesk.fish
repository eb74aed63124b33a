# fish completion for vesk: commands, each command's options, folders after --in and --out,
# function files after publish. Run and function identifiers are not completed.

set -l commands login bases functions publish run runs show logs output help

complete -c vesk -f
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a login -d "Sign in through the browser and store the key"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a bases -d "List the service's bases with their sizes"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a functions -d "List your functions, latest version and last run"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a publish -d "Create the function or publish a new version"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a run -d "Run a function and follow it to its end"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a runs -d "List runs"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a show -d "Print one run as JSON"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a logs -d "Print a run's log, or follow the run"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a output -d "Download a run's output folder"
complete -c vesk -n "not __fish_seen_subcommand_from $commands" -a help -d "Print the usage text"

# publish: one function file.
complete -c vesk -n "__fish_seen_subcommand_from publish" -k -a "(__fish_complete_suffix .json)"

# run NAME|fnc_ID [options]
complete -c vesk -n "__fish_seen_subcommand_from run" -s p -l prompt -x -d "The agent's first message"
complete -c vesk -n "__fish_seen_subcommand_from run" -l in -x -a "(__fish_complete_directories)" -d "The input folder"
complete -c vesk -n "__fish_seen_subcommand_from run" -l out -x -a "(__fish_complete_directories)" -d "Where to put the output folder"
complete -c vesk -n "__fish_seen_subcommand_from run" -l version -x -d "The version (default: the latest)"
complete -c vesk -n "__fish_seen_subcommand_from run" -l webhook -x -d "Where to send the result"
complete -c vesk -n "__fish_seen_subcommand_from run" -l ref -x -d "Your id for this run"
complete -c vesk -n "__fish_seen_subcommand_from run" -l detach -d "Print the run's id and return"

# runs [--function NAME|fnc_ID] [--state STATE]
complete -c vesk -n "__fish_seen_subcommand_from runs" -l function -x -d "One function's runs"
complete -c vesk -n "__fish_seen_subcommand_from runs" -l state -x -a "active succeeded failed" -d "Active, succeeded or failed"

# logs RUN_ID [--follow]
complete -c vesk -n "__fish_seen_subcommand_from logs" -l follow -d "Keep printing until the run ends"

# output RUN_ID [--out DIR]
complete -c vesk -n "__fish_seen_subcommand_from output" -l out -x -a "(__fish_complete_directories)" -d "Where to put the output folder"
