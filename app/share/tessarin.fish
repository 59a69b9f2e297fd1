# fish completion for tessarin
set -l commands show run analyze where export dump plugins batch search corpus merge
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a show -d 'Run the plug-in and list the commented functions'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a run -d 'Run the plug-in and save'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a analyze -d "Build the binary's project file"
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a where -d "Print where the binary's project file is"
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a export -d 'Write the comments for another tool'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a dump -d 'Write the database as JSON'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a plugins -d "List the plug-in's descriptor"
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a batch -d 'Analyse every ELF and PE file into a corpus'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a search -d 'Search a corpus'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a corpus -d 'Totals and refusals of a corpus'
complete -c tessarin -n "not __fish_seen_subcommand_from $commands" -a merge -d 'Merge corpus files'
complete -c tessarin -l version -d 'Print the version'
complete -c tessarin -l yes -d 'Confirm the dialog without asking'
complete -c tessarin -s q -l quiet -d 'No dialog, wait box or progress line'
complete -c tessarin -l db -r -F -d 'Project file'
complete -c tessarin -l force -d 'Replace a project file made from another binary'
complete -c tessarin -l strings -x -a 'c all' -d 'Strings the analysis finds'
complete -c tessarin -l threads -x -d 'Analysis threads'
complete -c tessarin -l no-wait -d 'Do not wait for another process'
complete -c tessarin -n "__fish_seen_subcommand_from show" -l all -d 'Every function'
complete -c tessarin -n "__fish_seen_subcommand_from show" -l format -x -a 'table tsv csv json' -d 'Listing'
complete -c tessarin -n "__fish_seen_subcommand_from export" -l format -x -a 'json csv idapython ghidra r2' -d 'Format'
complete -c tessarin -n "__fish_seen_subcommand_from show" -l grep -x -d 'Names or comments holding TEXT'
complete -c tessarin -n "__fish_seen_subcommand_from show" -l match -x -d 'Names or comments matching REGEX'
complete -c tessarin -n "__fish_seen_subcommand_from show" -l sort -x -a 'address name strings' -d 'Order'
complete -c tessarin -n "__fish_seen_subcommand_from show export" -l no-demangle -d 'Names as the binary holds them'
complete -c tessarin -n "__fish_seen_subcommand_from run export dump analyze batch merge" -s o -l output -r -F -d 'Output file'
