add_ravix_test(cli/test_values ravix_cli)
add_ravix_test(cli/test_dispatch ravix_cli)
add_ravix_test(cli/test_help ravix_cli)
