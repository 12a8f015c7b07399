SELECT COUNT(*) AS pairs
FROM (SELECT DISTINCT l_partkey, l_suppkey FROM read_parquet('@DATA@/lineitem.parquet')) AS d
