SELECT COUNT(*) AS lines, SUM(l_extendedprice) AS price
FROM read_parquet('@DATA@/lineitem.parquet')
WHERE l_extendedprice > (SELECT AVG(l_extendedprice) FROM read_parquet('@DATA@/lineitem.parquet'))
