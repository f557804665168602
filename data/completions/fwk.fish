# fish completion for fwk. Member slugs, share IDs and parked teams come from
# the running daemon; without one they are simply not offered.

function __fwk_json_values --argument-names key
    fwk $argv[2..-1] --json 2>/dev/null | sed -n "s/^ *\"$key\": \"\\([^\"]*\\)\".*/\\1/p"
end

set -l commands status team join invite members remove devices leave switch parked share unshare shares ls get cat pin unpin transfers
complete -c fwk -f
complete -c fwk -l json -d 'print the answer as JSON'
complete -c fwk -n "not __fish_seen_subcommand_from $commands" -l help -d 'the commands'
complete -c fwk -n "not __fish_seen_subcommand_from $commands" -l version -d 'the version'

for command in \
        "status	this computer's team, role and state" \
        "team	create a team; this computer becomes its host" \
        "join	join a team with an invite code" \
        "invite	invite someone (host only)" \
        "members	the people of the team" \
        "remove	remove someone and their computers (host only)" \
        "devices	the computers on the team network (host only)" \
        "leave	leave the team on this computer" \
        "switch	park this team and join another, or return to a parked one" \
        "parked	the teams parked on this computer" \
        "share	share a folder with the team" \
        "unshare	stop sharing a folder" \
        "shares	this computer's shared folders" \
        "ls	a folder of the team folder" \
        "get	copy a file of the team folder here" \
        "cat	write a file of the team folder to standard output" \
        "pin	keep a file, or every file now in a folder, downloaded" \
        "unpin	let pinned files be freed again" \
        "transfers	others' files cached or pinned here"
    set -l part (string split -m 1 \t $command)
    complete -c fwk -n "not __fish_seen_subcommand_from $commands" -a $part[1] -d $part[2]
end

complete -c fwk -n '__fish_seen_subcommand_from team' -a create -d 'create a team'
complete -c fwk -n '__fish_seen_subcommand_from invite' -l hours -x -d 'hours the invite stays valid'
complete -c fwk -n '__fish_seen_subcommand_from invite' -l email -x -d 'send it to'
complete -c fwk -n '__fish_seen_subcommand_from remove' -a '(__fwk_json_values slug members)' -d 'member'
complete -c fwk -n '__fish_seen_subcommand_from switch' -l parked -x -a '(__fwk_json_values id parked)' -d 'return to a parked team'
complete -c fwk -n '__fish_seen_subcommand_from share' -l with -x -a '(__fwk_json_values slug members)' -d 'share only with this member'
complete -c fwk -n '__fish_seen_subcommand_from share' -a '(__fish_complete_directories)'
complete -c fwk -n '__fish_seen_subcommand_from unshare' -a '(__fwk_json_values id shares)' -d 'share'
complete -c fwk -n '__fish_seen_subcommand_from unshare' -a '(__fish_complete_directories)'
complete -c fwk -n '__fish_seen_subcommand_from get' -F
